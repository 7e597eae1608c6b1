"""envoyd's request rate with its SOAP connections kept (SoapKeepAlive 1, the default) and with
a new connection per request (SoapKeepAlive 0), over plain HTTP and over HTTPS, with the TLS
handshakes counted.

usage: /usr/bin/python3 run_keepalive_bench.py SINKS_PROGRAM [PER_MAILBOX]
       (ENVOY_STAGE: installed programs; PER_MAILBOX default 1000)

The SOAP service is nginx (Debian's package) in front of the fixed-answer endpoint of
e2e_sinks, with an HTTP and an HTTPS server (a certificate of the test CA, which envoyd trusts
through TlsCaFile); the SMTP sink is e2e_sinks' too, and the mailboxes are real Dovecot ones.
Each run is timed from envoyd's first poll to the sink's last reply; the runs of the four
contenders are interleaved, three rounds, medians. nginx's access log gives, per request, the
number of its client connection and whether its TLS session was resumed: a run's handshakes
are its distinct connections, full or resumed. Scenarios: 1 mailbox and 10 mailboxes.
"""

import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

import run_e2e_bench as e2e
from run_e2e_bench import gateway, Sinks, fill

sys.path.insert(0, os.path.join(e2e.SOURCE_DIR, "tests", "peers"))
import test_ca  # noqa: E402

NGINX = "/usr/sbin/nginx"
ROUNDS = 3


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Nginx:
    """nginx as the current user, proxying an HTTP and an HTTPS server to `upstream_port`."""

    def __init__(self, directory, upstream_port):
        self.prefix = pathlib.Path(directory)
        certs = self.prefix / "certs"
        certs.mkdir(parents=True)
        test_ca.make_all(str(certs))
        self.ca = str(certs / "ca.pem")
        for folder in ("tmp", "logs"):
            (self.prefix / folder).mkdir()
        self.log = self.prefix / "logs" / "access.log"
        self.http_port, self.https_port = e2e.gateway.free_port(), e2e.gateway.free_port()
        (self.prefix / "nginx.conf").write_text(f"""
worker_processes 2;
daemon off;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format counts '$server_port $connection $ssl_session_reused';
    access_log {self.log} counts buffer=64k flush=1s;
    client_body_temp_path {self.prefix}/tmp/body;
    proxy_temp_path {self.prefix}/tmp/proxy;
    fastcgi_temp_path {self.prefix}/tmp/fastcgi;
    uwsgi_temp_path {self.prefix}/tmp/uwsgi;
    scgi_temp_path {self.prefix}/tmp/scgi;
    keepalive_requests 100000;
    upstream sink {{ server 127.0.0.1:{upstream_port}; }}
    server {{
        listen 127.0.0.1:{self.http_port};
        location / {{ proxy_pass http://sink; }}
    }}
    server {{
        listen 127.0.0.1:{self.https_port} ssl;
        ssl_certificate {certs}/good.pem;
        ssl_certificate_key {certs}/good.key;
        location / {{ proxy_pass http://sink; }}
    }}
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", str(self.prefix), "-e",
                                         str(self.prefix / "logs/error.log"), "-c",
                                         str(self.prefix / "nginx.conf")])
        deadline = time.monotonic() + 10
        while not (port_open(self.http_port) and
                   port_open(self.https_port)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)

    def lines(self):
        """The access log's lines so far (nginx flushes its buffer within a second)."""
        return self.log.read_text().splitlines() if self.log.exists() else []

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def handshakes(lines, port):
    """(full, resumed) TLS handshakes among `lines` of the server on `port`."""
    first = {}
    for line in lines:
        words = line.split()
        if words and int(words[0]) == port:
            first.setdefault(words[1], len(words) > 2 and words[2] == "r")
    resumed = sum(first.values())
    return len(first) - resumed, resumed


def run(sinks_program, mailboxes, per_mailbox, keep_alive, tls):
    """Seconds for the run, and its (connections, resumed) at nginx."""
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            nginx = Nginx(os.path.join(gw.root.path, "nginx"), sinks.http_port)
            try:
                gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
                gw.install(polling_interval=e2e.POLLING_INTERVAL)
                gw.envoyreg("set", gateway.PRODUCT_KEY, "SoapKeepAlive", "dword",
                            str(int(keep_alive)))
                gw.envoyreg("set", gateway.PRODUCT_KEY, "TlsCaFile", "sz", nginx.ca)
                url = (f"https://localhost:{nginx.https_port}/soap" if tls
                       else f"http://127.0.0.1:{nginx.http_port}/soap")
                for m in mailboxes:
                    gw.add_entry(m, m, soap_url=url, smtp_port=sinks.smtp_port, log=False)
                fill(gw, mailboxes, per_mailbox, 0)
                with gw.run(syslog=False) as process:
                    ready = process.notify.wait_for("READY=1", timeout=20)
                    end = sinks.wait_for(len(mailboxes) * per_mailbox)
                    process.stop()
                port = nginx.https_port if tls else nginx.http_port
                total = len(mailboxes) * per_mailbox
                deadline = time.monotonic() + 10
                while (sum(1 for line in nginx.lines() if line.startswith(f"{port} ")) < total
                       and time.monotonic() < deadline):
                    time.sleep(0.2)
                full, resumed = handshakes(nginx.lines(), port)
            finally:
                nginx.close()
            return end - (ready + e2e.POLLING_INTERVAL), full, resumed
    finally:
        sinks.close()


def main():
    sinks_program = sys.argv[1]
    per_mailbox = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    if not os.access(NGINX, os.X_OK):
        sys.exit("nginx is not installed (Debian's package nginx)")
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'scenario':<20}{'contender':<22}{'req/s':>8}{'TLS handshakes: full':>22}"
          f"{'resumed':>9}{'per 100 requests':>18}   (medians of {ROUNDS})")
    contenders = [("http, kept", True, False), ("http, one per request", False, False),
                  ("https, kept", True, True), ("https, one per request", False, True)]
    for name, mailboxes in [("1 mailbox", ["box00"]),
                            ("10 mailboxes", [f"box{i:02d}" for i in range(10)])]:
        total = len(mailboxes) * per_mailbox
        results = {c[0]: [] for c in contenders}
        for _ in range(ROUNDS):
            for label, keep_alive, tls in contenders:
                results[label].append(run(sinks_program, mailboxes, per_mailbox, keep_alive, tls))
        for label, _, tls in contenders:
            seconds = statistics.median(r[0] for r in results[label])
            full = statistics.median(r[1] for r in results[label])
            resumed = statistics.median(r[2] for r in results[label])
            shakes = f"{full:>22.0f}{resumed:>9.0f}{100 * (full + resumed) / total:>18.2f}" \
                if tls else f"{'':>22}{'':>9}{'':>18}"
            print(f"{name + ' x ' + str(per_mailbox):<20}{label:<22}{total / seconds:>8.0f}"
                  f"{shakes}", flush=True)


if __name__ == "__main__":
    main()
