"""Launcher: the SOAP service (soap_peer.py) behind nginx, which asks for credentials.

usage: /usr/bin/python3 nginx_peer.py DIR --certs=CERTS [--introspect=URL]
                                     [--keepalive-timeout=TIME]

CERTS is a directory made by test_ca.py (ca.pem, ca.key, good.pem, good.key, rogue-ca.pem,
rogue-ca.key). Into DIR the launcher writes the client certificates a test presents:
client.pem/.key (signed by ca.pem, for TLS client authentication) and stranger.pem/.key
(signed by rogue-ca.pem, which nginx does not trust).

nginx runs as the current user with DIR/nginx as its prefix and three servers on 127.0.0.1,
each proxying to the SOAP service:
  http   plain HTTP, with the locations below
  https  HTTPS with good.pem, the same locations
  mtls   HTTPS with good.pem and ssl_verify_client on (clients of ca.pem), at every path
Locations of http and https:
  /soap     the service, with no sign-in
  /basic    auth_basic: the user "soap-user" with the password "soap-secret"
  /bearer   auth_request to a small introspection endpoint of this launcher: a bearer token
            known to it as active with the scope "soap.call" passes (204); an active token
            without that scope gets 403, any other token or none 401 (RFC 6750's codes).
            Known tokens: "good-token" (soap.call) and "mail-token" (mail.read). With
            --introspect (an http:// URL with the endpoint's user and password in it), any
            other token is asked about there (RFC 7662): active passes, inactive gets 401.
Each check of the endpoint appends one line to DIR/introspection.log: the token's verdict.
Every request nginx answers appends one line to DIR/nginx/logs/access.log:
"<server port> <connection number> <request number on it> <r: a resumed TLS session, else .>
<status>". --keepalive-timeout sets nginx's keepalive_timeout (default 75s): how long it keeps
an idle client connection open.

Prints "READY <http port>" once nginx answers, writes DIR/ports ("http P", "https P",
"mtls P", a line each) before that, and runs until SIGTERM, which stops nginx and the SOAP
service.
"""

import base64
import hashlib
import http.server
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
NGINX = "/usr/sbin/nginx"

TOKENS = {"good-token": "soap.call", "mail-token": "mail.read"}
BASIC_USER = "soap-user"
BASIC_PASSWORD = "soap-secret"


def openssl(*words, cwd):
    subprocess.run(["openssl", *words], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_client(name, ca_pem, ca_key, directory):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN=envoy {name}", cwd=directory)
    (directory / f"{name}.ext").write_text(
        "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", str(ca_pem), "-CAkey", str(ca_key),
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext",
            cwd=directory)


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def introspect(url, token):
    """Whether RFC 7662 introspection at `url` (user and password in it) finds `token` active."""
    parts = urllib.parse.urlsplit(url)
    credentials = base64.b64encode(f"{urllib.parse.unquote(parts.username)}:"
                                   f"{urllib.parse.unquote(parts.password)}".encode()).decode()
    plain = urllib.parse.urlunsplit(
        (parts.scheme, f"{parts.hostname}:{parts.port}", parts.path, parts.query, ""))
    request = urllib.request.Request(
        plain, data=urllib.parse.urlencode({"token": token}).encode(), method="POST",
        headers={"Authorization": "Basic " + credentials})
    with urllib.request.urlopen(request, timeout=10) as response:
        return bool(json.loads(response.read()).get("active"))


class Introspection(http.server.BaseHTTPRequestHandler):
    log_path = None
    remote = None  # --introspect

    def check(self):
        header = self.headers.get("Authorization", "")
        token = header[len("Bearer "):] if header.startswith("Bearer ") else None
        scope = TOKENS.get(token)
        if scope is None and token is not None and self.remote is not None:
            scope = "soap.call" if introspect(self.remote, token) else None
        if scope is None:
            code, verdict = 401, "inactive"
        elif "soap.call" not in scope.split():
            code, verdict = 403, "insufficient_scope"
        else:
            code, verdict = 204, "active"
        with open(self.log_path, "a") as log:
            log.write(verdict + "\n")
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = check

    def log_message(self, *args):
        pass


def start_soap(directory):
    process = subprocess.Popen([PYTHON, str(HERE / "soap_peer.py"), str(directory / "soap")],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != "READY":
        process.kill()
        sys.exit("the SOAP service did not start")
    return process, int(line[1])


def write_config(prefix, certs, ports, soap_port, introspection_port, keepalive_timeout):
    for folder in ("tmp", "logs"):
        (prefix / folder).mkdir(parents=True, exist_ok=True)
    salt = os.urandom(8)
    digest = hashlib.sha1(BASIC_PASSWORD.encode() + salt).digest()
    (prefix / "htpasswd").write_text(
        f"{BASIC_USER}:{{SSHA}}{base64.b64encode(digest + salt).decode()}\n")
    locations = f"""
        location /soap {{
            proxy_pass http://soap;
        }}
        location /basic {{
            auth_basic "soap";
            auth_basic_user_file {prefix}/htpasswd;
            proxy_pass http://soap;
        }}
        location /bearer {{
            auth_request /_introspect;
            proxy_pass http://soap;
        }}
        location = /_introspect {{
            internal;
            proxy_pass http://127.0.0.1:{introspection_port}/check;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
        }}
    """
    tls = f"""
        ssl_certificate {certs}/good.pem;
        ssl_certificate_key {certs}/good.key;
    """
    (prefix / "nginx.conf").write_text(f"""
worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format counts '$server_port $connection $connection_requests $ssl_session_reused $status';
    access_log {prefix}/logs/access.log counts;
    keepalive_timeout {keepalive_timeout};
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    upstream soap {{ server 127.0.0.1:{soap_port}; }}
    server {{
        listen 127.0.0.1:{ports[0]};
        {locations}
    }}
    server {{
        listen 127.0.0.1:{ports[1]} ssl;
        {tls}
        {locations}
    }}
    server {{
        listen 127.0.0.1:{ports[2]} ssl;
        {tls}
        ssl_client_certificate {certs}/ca.pem;
        ssl_verify_client on;
        location / {{ proxy_pass http://soap; }}
    }}
}}
""")


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    directory = pathlib.Path(sys.argv[1])
    options = dict(a.partition("=")[::2] for a in sys.argv[2:])
    certs = pathlib.Path(options["--certs"]).resolve()
    directory.mkdir(parents=True, exist_ok=True)
    directory = directory.resolve()
    if not os.access(NGINX, os.X_OK):
        sys.exit("nginx is not installed")
    make_client("client", certs / "ca.pem", certs / "ca.key", directory)
    make_client("stranger", certs / "rogue-ca.pem", certs / "rogue-ca.key", directory)

    Introspection.log_path = directory / "introspection.log"
    Introspection.remote = options.get("--introspect")
    introspection = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Introspection)
    threading.Thread(target=introspection.serve_forever, daemon=True).start()
    soap, soap_port = start_soap(directory)

    prefix = directory / "nginx"
    nginx = None
    # The ports are chosen free, then handed to nginx: another process may take one between,
    # so a start that does not answer is tried again with others.
    for _ in range(3):
        ports = free_ports(3)
        write_config(prefix, certs, ports, soap_port, introspection.server_address[1],
                     options.get("--keepalive-timeout", "75s"))
        nginx = subprocess.Popen([NGINX, "-p", str(prefix), "-e", str(prefix / "logs/error.log"),
                                  "-c", str(prefix / "nginx.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while nginx.poll() is None and time.monotonic() < deadline and \
                not all(answers(p) for p in ports):
            time.sleep(0.05)
        if nginx.poll() is None and all(answers(p) for p in ports):
            break
        nginx.kill()
        nginx.wait()
        nginx = None
    if nginx is None:
        soap.terminate()
        sys.exit("nginx did not start: " + (prefix / "logs/error.log").read_text()[-2000:])

    (directory / "ports").write_text(
        f"http {ports[0]}\nhttps {ports[1]}\nmtls {ports[2]}\n")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"READY {ports[0]}", flush=True)
    while not stop.wait(0.2):
        if nginx.poll() is not None or soap.poll() is not None:
            break
    nginx.terminate()
    soap.terminate()
    for process in (nginx, soap):
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
    introspection.shutdown()


if __name__ == "__main__":
    main()
