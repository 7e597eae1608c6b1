"""The whole gateway for end-to-end tests, demos and benchmarks: real Dovecot, SMTP and SOAP
peers on loopback, envoyd registered with -Install in a scratch ENVOY_ROOT, configured with
envoyreg, and run under the stand-in service manager with its syslog captured.

    with gateway.Gateway() as gw:
        gw.add_mailbox("alice")
        gw.add_entry("alice", "alice")
        gw.mail("alice", gateway.request("bob@client.example", "hello"))
        with gw.run() as run:
            gw.wait_for_replies(1)

Run by /usr/bin/python3 (the peers need Debian's aiosmtpd and spyne).
"""

import base64
import http.server
import os
import quopri
import socket
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "service"))
import envoytest  # noqa: E402
import peers  # noqa: E402

PRODUCT_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Corvane Software\Corvane SOAP Mail Server\1.0"
MAPPINGS_KEY = PRODUCT_KEY + r"\Mappings"
SOAP_NS = "urn:envoy:test"
GATEWAY_ADDRESS = "soap@gateway.example"


def envelope(operation, argument_name, value, namespace=SOAP_NS, declaration=True):
    """A SOAP 1.1 request for the test service, as text."""
    head = '<?xml version="1.0" encoding="utf-8"?>\n' if declaration else ""
    return (head + '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            f'xmlns:t="{namespace}"><soapenv:Body><t:{operation}><t:{argument_name}>{value}'
            f'</t:{argument_name}></t:{operation}></soapenv:Body></soapenv:Envelope>\r\n')


def echo(text, **kwargs):
    return envelope("Echo", "text", text, **kwargs)


def request(sender, body, *, encoding="quoted-printable", charset="utf-8", headers=None,
            drop=(), subject=None):
    """A request mail as bytes. `body` (text or bytes) is encoded by `encoding`
    (quoted-printable, base64, or anything else: as it is). `headers` replaces or adds fields;
    `drop` removes fields by name."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    fields = {
        "From": f"<{sender}>",
        "To": f"<{GATEWAY_ADDRESS}>",
        "Subject": subject if subject is not None else f"request of {sender}",
        "Message-Id": f"<{sender}.request>",
        "MIME-Version": "1.0",
        "Content-Type": f"text/xml; charset={charset}",
        "Content-Transfer-Encoding": encoding,
    }
    fields.update(headers or {})
    for name in drop:
        fields.pop(name, None)
    if encoding == "quoted-printable":
        encoded = quopri.encodestring(body.replace(b"\r\n", b"\n")).replace(b"\n", b"\r\n")
    elif encoding == "base64":
        encoded = base64.encodebytes(body).replace(b"\n", b"\r\n")
    else:
        encoded = body
    head = "".join(f"{name}: {value}\r\n" for name, value in fields.items())
    return head.encode("latin-1") + b"\r\n" + encoded


def wait_until(predicate, timeout=30, step=0.002):
    """True as soon as predicate() is; False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NotFoundService:
    """An HTTP server that answers every POST with 404 (a SOAP URL with a wrong path on a
    server that is not the SOAP service)."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                body = b"<html><body>Not Found</body></html>"
                self.send_response(404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Gateway:
    def __init__(self, stage=None, build_dir=None):
        self.stage = stage or envoytest.STAGE_DIR
        self.build_dir = build_dir or os.environ.get("ENVOY_BUILD_DIR", "")
        self.root = envoytest.ScratchRoot(prefix="envoy-gateway-")
        os.chmod(self.root.path, 0o755)  # Dovecot's auth process must reach its passwd file
        self.users = {}
        self.entries = {}
        self.dovecot = self.smtp = self.soap = None
        self.not_found = None
        self.syslog = None

    # ---- peers ----
    def start_peers(self, users, smtp=True, soap=True, imap=False):
        self.users = dict(users)
        peer_dir = os.path.join(self.root.path, "peers")
        self.dovecot = peers.DovecotPeer(os.path.join(peer_dir, "dovecot"), self.users,
                                         imap=imap).start()
        if smtp:
            self.smtp = peers.SmtpPeer(os.path.join(peer_dir, "smtp")).start()
        if soap:
            self.soap = peers.SoapPeer(os.path.join(peer_dir, "soap")).start()
        return self

    def soap_url(self, path="/soap"):
        return f"http://127.0.0.1:{self.soap.port}{path}"

    def not_found_url(self):
        if self.not_found is None:
            self.not_found = NotFoundService()
        return f"http://127.0.0.1:{self.not_found.port}/soap"

    def mail(self, user, data):
        self.dovecot.add_message(user, data)

    def waiting(self, user):
        return self.dovecot.waiting(user)

    def replies(self):
        return self.smtp.messages()

    def wait_for_replies(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.replies()) >= count:
                return True
            time.sleep(0.05)
        return False

    # ---- configuration ----
    def envoyreg(self, *args, stdin=None):
        result = subprocess.run([envoytest.program("envoyreg"), *args], input=stdin,
                                env=self.root.env(), capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise RuntimeError(f"envoyreg {args[0]}: {result.stderr}")
        return result.stdout

    def install(self, polling_interval=1, tls_ca_file=None, reply_give_up=None):
        """Registers envoyd; `tls_ca_file` becomes "TlsCaFile" (the extra trusted CA bundle),
        `reply_give_up` "ReplyGiveUpSeconds" (0: a reply not taken is not tried again)."""
        result = self.root.run([envoytest.program("envoyd"), "-Install"])
        if result.returncode != 0:
            raise RuntimeError("envoyd -Install: " + result.stderr)
        self.envoyreg("set", PRODUCT_KEY, "PollingInterval", "dword", str(polling_interval))
        if tls_ca_file is not None:
            if envoytest.CONFINED:
                # The unit hides /tmp and the homes: the CA goes where an administrator puts it.
                self.etc_file("ca.pem", open(tls_ca_file).read())
                tls_ca_file = self.root.file("/etc/envoy/ca.pem")
            self.envoyreg("set", PRODUCT_KEY, "TlsCaFile", "sz", tls_ca_file)
        if reply_give_up is not None:
            self.envoyreg("set", PRODUCT_KEY, "ReplyGiveUpSeconds", "dword", str(reply_give_up))

    def protect(self, secret):
        return self.envoyreg("protect", stdin=secret + "\n").strip()

    def add_entry(self, name, mailbox, *, password=None, pop_host="127.0.0.1", pop_port=None,
                  soap_url=None, soap_action="", smtp_host="127.0.0.1", smtp_port=None, log=True,
                  verbose=True, enabled=True, input_filter="", output_filter="", log_path=None):
        password = self.users.get(mailbox, "") if password is None else password
        log_path = log_path or self.log_path(name)
        fields = [
            pop_host, str(pop_port or self.dovecot.port), mailbox, self.protect(password),
            soap_url or self.soap_url(), soap_action, smtp_host,
            str(smtp_port or (self.smtp.port if self.smtp else free_port())),
            "gateway.example", GATEWAY_ADDRESS, "1" if enabled else "0", log_path,
            "1" if log else "0", "1" if verbose else "0", input_filter, output_filter]
        self.entries[name] = fields
        self.envoyreg("set", MAPPINGS_KEY, name, "sz", ";".join(fields))

    def log_path(self, name):
        return os.path.join(self.root.path, "var", "log", "envoy", f"{name}.log")

    def transaction_log(self, name):
        try:
            with open(self.log_path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def own_files(self):
        """{path: bytes} of every file under the scratch root but the servers' own (Dovecot's
        passwd file holds the passwords): where a leaked password would be found."""
        peers_dir = os.path.join(self.root.path, "peers")
        files = {}
        for folder, _, names in os.walk(self.root.path):
            if folder == peers_dir or folder.startswith(peers_dir + os.sep):
                continue
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        files[path] = f.read()
        return files

    def register_filter(self, prog_id, kind, path, time_limit=None):
        key = "HKEY_CLASSES_ROOT\\" + prog_id
        self.envoyreg("set", key, kind, "sz", path)
        if time_limit is not None:
            self.envoyreg("set", key, "TimeLimit", "dword", str(time_limit))

    def installed_filter(self, name):
        return os.path.join(self.stage, "lib", "envoy", "filters", name)

    def test_filter(self, name):
        """A filter built for the tests only, in the build tree."""
        return os.path.join(self.build_dir, "session", name)

    def probe_program(self, mode):
        """The probe filter program under a name that selects its behaviour."""
        link = os.path.join(self.root.path, "filters", f"probe-{mode}")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.exists(link):
            os.symlink(self.test_filter("probe_filter_program"), link)
        return link

    def etc_file(self, relative, text):
        path = os.path.join(self.root.path, "etc", "envoy", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    # ---- the daemon ----
    def run(self, syslog=True, open_files=None):
        """envoyd under the stand-in service manager (a ServiceRun); syslog captured when
        possible (root and bwrap); `open_files`: its (soft, hard) RLIMIT_NOFILE."""
        os.makedirs(os.path.join(self.root.path, "var", "log", "envoy"), exist_ok=True)
        if syslog and envoytest.SyslogCapture.unavailable_reason() is None:
            self.syslog = envoytest.SyslogCapture(self.root.path)
        return envoytest.ServiceRun(self.root, [envoytest.program("envoyd")], syslog=self.syslog,
                                    open_files=open_files)

    def close(self):
        for peer in (self.soap, self.smtp, self.dovecot):
            if peer is not None:
                peer.stop()
        if self.not_found is not None:
            self.not_found.close()
        if self.syslog is not None:
            self.syslog.close()
        self.root.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SharedGateway:
    """For a test class whose tests look at one gateway run: setUpClass makes `cls.gw` and calls
    the class's `_set_up()`. What the set-up starts beside the gateway goes on
    `cls.closing` as a function that ends it; those run, last first, before the gateway closes,
    at the end of the class or at once when the set-up fails."""

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway()
        cls.closing = []
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for close in reversed(cls.closing):
            close()
        cls.gw.close()


def peak_rss_kib(pid):
    """The peak resident memory of process `pid` so far (VmHWM), in KiB; 0 when unknown."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def spooled_requests(spool):
    """The requests a session's spool holds still to be processed: the records in state s, 1 or
    2 of its journals (docs/spool.md)."""
    pending = 0
    try:
        names = sorted(n for n in os.listdir(spool) if n.endswith(".poll"))
    except FileNotFoundError:
        return 0
    for name in names:
        try:
            with open(os.path.join(spool, name), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            continue
        at = 0
        while at < len(data):
            end = data.index(b"\n", at)
            header = data[at:end].split(b" ")  # envoy-mail 2 STATE LINES BYTES kKEY
            if header[2] in (b"s", b"1", b"2"):
                pending += 1
            at = end + 1 + int(header[4])
    return pending
