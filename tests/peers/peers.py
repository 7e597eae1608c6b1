"""Real peers for envoy's tests: Dovecot POP3, an SMTP server that keeps exact bytes, a SOAP
1.1 service.

Each peer runs as a child process in a scratch directory, listens on 127.0.0.1 only, on an
ephemeral port, and prints "READY <port>" on its standard output once it answers. Python tests
import this module; C++ tests run the launcher scripts beside it (dovecot_peer.py,
smtp_peer.py, soap_peer.py) with /usr/bin/python3 and read the READY line.

    with peers.DovecotPeer(scratch, {"alice": "alice-secret"}) as pop:
        pop.add_message("alice", b"Subject: x\\r\\n\\r\\nbody\\r\\n")
        ... connect to 127.0.0.1:pop.port ...

Run by /usr/bin/python3: Debian's aiosmtpd and spyne are not seen by other Python builds.
"""

import os
import pathlib
import select
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"


class Peer:
    """A launcher script run as a child; stopped (killed) on exit, also after a failure."""

    script = None
    # A command the launcher is run under (e.g. nsenter into another network namespace).
    wrapper = ()

    def __init__(self, directory, *arguments):
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.arguments = [str(a) for a in arguments]
        self.process = None
        self.port = None

    def start(self, timeout=20.0):
        self.process = subprocess.Popen(
            [*self.wrapper, PYTHON, str(HERE / self.script), str(self.directory),
             *self.arguments],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError(f"{self.script} did not become ready")
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                self.stop()
                raise RuntimeError(f"{self.script} ended before it was ready")
            line += chunk
        words = line.split()
        if len(words) != 2 or words[0] != b"READY":
            self.stop()
            raise RuntimeError(f"{self.script} said {line!r}")
        self.port = int(words[1])
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            # The launcher kills what it started when it gets SIGTERM.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.process is not None:
            self.process.stdout.close()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class DovecotPeer(Peer):
    """Dovecot's POP3 server over maildirs in DIRECTORY/mail/USER (users: name -> password).

    With tls="CERT:KEY" Dovecot runs with `ssl = required`: its plain listener (port) offers
    STLS, and a second listener (pop3s_port()) speaks TLS from the first byte. With lmtp=True
    it also takes mail by LMTP on the socket lmtp_socket(), for an MTA to deliver into."""

    script = "dovecot_peer.py"

    def __init__(self, directory, users, tls=None, imap=False, lmtp=False):
        super().__init__(directory, *([f"--tls={tls}"] if tls else []),
                         *(["--imap"] if imap else []), *(["--lmtp"] if lmtp else []),
                         *[f"{u}:{p}" for u, p in users.items()])

    def pop3s_port(self):
        return int((self.directory / "pop3s.port").read_text())

    def imap_port(self):
        """With imap=True: the IMAP listener (STARTTLS offered when tls is set)."""
        return int((self.directory / "imap.port").read_text())

    def imaps_port(self):
        """With imap=True and tls: the listener that speaks TLS from the first byte."""
        return int((self.directory / "imaps.port").read_text())

    def lmtp_socket(self):
        return self.directory / "lmtp"

    def maildir(self, user):
        return self.directory / "mail" / user

    def add_message(self, user, data, name=None):
        return add_maildir_message(self.maildir(user), data, name)

    def waiting(self, user):
        return sorted(p.name for sub in ("new", "cur") for p in (self.maildir(user) / sub).iterdir())


_counter = 0


def add_maildir_message(maildir, data, name=None):
    """Writes one message into MAILDIR/new (files named so that they sort in writing order)."""
    global _counter
    _counter += 1
    maildir = pathlib.Path(maildir)
    name = name or f"{int(time.time())}.{os.getpid()}_{_counter:08d}.envoytest"
    temporary = maildir / "tmp" / name
    temporary.write_bytes(data)
    os.chmod(temporary, 0o666)
    target = maildir / "new" / name
    os.rename(temporary, target)
    return target


class SmtpPeer(Peer):
    """An SMTP server that keeps each message's DATA exactly as received.

    Every delivered message becomes DIRECTORY/messages/NNNN.eml (the content, dot-stuffing
    undone, CR LF kept), NNNN.env (MAIL FROM and each RCPT TO on their own lines) and NNNN.peer
    (the client's address, "client" in messages()). Recipients
    in `reject` are answered 550.
    """

    script = "smtp_peer.py"

    def __init__(self, directory, reject=(), tls=None, starttls=None):
        """tls="CERT:KEY": TLS from the first byte; starttls="CERT:KEY": STARTTLS offered."""
        options = [f"--tls={tls}"] * bool(tls) + [f"--starttls={starttls}"] * bool(starttls)
        super().__init__(directory, *[f"--reject={r}" for r in reject], *options)

    def messages(self):
        folder = self.directory / "messages"
        result = []
        for eml in sorted(folder.glob("*.eml")):
            envelope = eml.with_suffix(".env").read_text().splitlines()
            result.append({"from": envelope[0], "to": envelope[1:], "data": eml.read_bytes(),
                           "client": eml.with_suffix(".peer").read_text().strip()})
        return result


class SoapPeer(Peer):
    """A SOAP 1.1 service (spyne) with the operations Echo, Fail (a SOAP fault) and Slow."""

    script = "soap_peer.py"

    path = "/soap"

    def __init__(self, directory, tls=None):
        """tls="CERT:KEY": HTTPS."""
        super().__init__(directory, *([f"--tls={tls}"] if tls else []))


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    sys.exit("import this module; run the *_peer.py launchers directly")
