"""End-to-end benchmark of envoyd with TLS on all three connections, beside the same run in
plain TCP: requests waiting in a real Dovecot mailbox (pop3s:// against Dovecot's pop3s
listener, or its plain listener), the fast SOAP endpoint (https:// or http://) and the fast SMTP
sink (smtps:// or plain) of bench_net_tls_sinks, certificates of the test CA. The clock starts
at envoyd's first poll and stops when the sink has accepted the last reply; each figure is the
median of three runs. The cost of TLS per request is the difference of the two.

usage: /usr/bin/python3 run_tls_e2e_bench.py SINKS_PROGRAM   (ENVOY_STAGE: the installed programs)

The test CA is named in "TlsCaFile", and also given to envoyd as SSL_CERT_FILE (OpenSSL's own
variable for its default CA file), so that the run measures TLS whether or not the service
hands "TlsCaFile" to the network clients at start.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))
import run_e2e_bench as e2e  # noqa: E402
import test_ca  # noqa: E402

gateway = e2e.gateway
peers = gateway.peers


class TlsDovecot(peers.DovecotPeer):
    """Dovecot with `ssl = required`: STLS on the plain listener, and a pop3s listener."""

    def __init__(self, directory, users, pair):
        peers.Peer.__init__(self, directory, f"--tls={pair}",
                            *[f"{u}:{p}" for u, p in users.items()])

    def pop3s_port(self):
        return int((self.directory / "pop3s.port").read_text())


class Sinks(e2e.Sinks):
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        words = self.process.stdout.readline().split()
        assert words[0] == "READY", words
        self.http_port, self.smtp_port = int(words[1]), int(words[2])
        self.delivered = 0


def run_envoyd(sinks_program, certs, mailboxes, per_mailbox, tls):
    pair = f"{certs}/good.pem:{certs}/good.key"
    sinks = Sinks([sinks_program, f"{certs}/good.pem", f"{certs}/good.key"] if tls
                  else [sinks_program])
    try:
        with gateway.Gateway() as gw:
            gw.users = {m: f"{m}-pw" for m in mailboxes}
            gw.dovecot = TlsDovecot(os.path.join(gw.root.path, "peers", "dovecot"), gw.users,
                                    pair).start()
            gw.install(polling_interval=e2e.POLLING_INTERVAL)
            gw.envoyreg("set", gateway.PRODUCT_KEY, "TlsCaFile", "sz", f"{certs}/ca.pem")
            for m in mailboxes:
                fields = [
                    "pop3s://localhost" if tls else "127.0.0.1",
                    str(gw.dovecot.pop3s_port() if tls else gw.dovecot.port), m,
                    gw.protect(gw.users[m]),
                    (f"https://localhost:{sinks.http_port}/soap" if tls
                     else f"http://127.0.0.1:{sinks.http_port}/soap"), "",
                    "smtps://localhost" if tls else "127.0.0.1", str(sinks.smtp_port),
                    "gateway.example", gateway.GATEWAY_ADDRESS, "1", gw.log_path(m), "0", "0",
                    "", ""]
                gw.envoyreg("set", gateway.MAPPINGS_KEY, m, "sz", ";".join(fields))
            e2e.fill(gw, mailboxes, per_mailbox, 0)
            with gw.run(syslog=False) as run:
                ready = run.notify.wait_for("READY=1", timeout=20)
                end = sinks.wait_for(len(mailboxes) * per_mailbox)
                rss = gateway.peak_rss_kib(run.program_pid())
                cpu = e2e.cpu_seconds(run.program_pid())
                run.stop()
            return end - (ready + e2e.POLLING_INTERVAL), rss, cpu
    finally:
        sinks.close()


def main():
    sinks_program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="envoy-tls-bench-") as scratch:
        os.chmod(scratch, 0o755)
        certs = str(test_ca.make_all(os.path.join(scratch, "certs")))
        os.environ["SSL_CERT_FILE"] = f"{certs}/ca.pem"
        print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        print(f"{'scenario':<22}{'connections':>12}{'req/s':>8}{'ms/req':>8}"
              f"{'CPU ms/req':>11}{'peak RSS':>11}")
        for name, mailboxes, per_mailbox in [
                ("1 mailbox x 1000", ["box00"], 1000),
                ("10 mailboxes x 100", [f"box{i:02d}" for i in range(10)], 100)]:
            total = len(mailboxes) * per_mailbox
            figures = {}
            for tls in (False, True):
                runs = sorted((run_envoyd(sinks_program, certs, mailboxes, per_mailbox, tls)
                               for _ in range(3)), key=lambda r: r[0])
                elapsed, rss, cpu = runs[1]
                figures[tls] = (elapsed, cpu)
                print(f"{name:<22}{'TLS x 3' if tls else 'plain':>12}{total / elapsed:>8.0f}"
                      f"{1000 * elapsed / total:>8.3f}{1000 * cpu / total:>11.3f}"
                      f"{rss / 1024:>7.1f} MiB", flush=True)
            extra = 1000 * (figures[True][0] - figures[False][0]) / total
            extra_cpu = 1000 * (figures[True][1] - figures[False][1]) / total
            print(f"{'':<22}{'TLS cost':>12}{'':>8}{extra:>+8.3f}{extra_cpu:>+11.3f}", flush=True)


if __name__ == "__main__":
    main()
