"""Many mailboxes on one gateway: the set-up the scale tests and the scale benchmark share.

    with scale.ScaleGateway(users=500) as sg:
        sg.install(polling_interval=1, workers=8)
        sg.add_entries(soap_url=..., smtp_port=...)
        with sg.run() as run:
            sampler = scale.ThreadSampler(run.program_pid())
            ...

Entries are written with one `envoyreg import` (one envoyreg per entry would take longer than
the test); every mailbox has the same password, so it is protected once. Dovecot runs with its
stock limits (tests/peers/dovecot_peer.py sets none of them).

Run by /usr/bin/python3.
"""

import collections
import os
import re
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "session"))
import gateway  # noqa: E402
import envoytest  # noqa: E402

PASSWORD = "scale-pw"


def mailbox_names(count):
    return [f"box{i:05d}" for i in range(count)]


class ScaleGateway(gateway.Gateway):
    def __init__(self, users, imap=False, smtp=False, soap=False):
        super().__init__()
        self.names = mailbox_names(users)
        self.imap = imap
        self.users = {name: PASSWORD for name in self.names}
        peer_dir = os.path.join(self.root.path, "peers")
        self.dovecot = gateway.peers.DovecotPeer(os.path.join(peer_dir, "dovecot"), self.users,
                                                 imap=imap).start()
        if smtp:
            self.smtp = gateway.peers.SmtpPeer(os.path.join(peer_dir, "smtp")).start()
        if soap:
            self.soap = gateway.peers.SoapPeer(os.path.join(peer_dir, "soap")).start()

    def install(self, polling_interval=1, workers=None, per_server=None, **kwargs):
        super().install(polling_interval=polling_interval, **kwargs)
        if workers is not None:
            self.envoyreg("set", gateway.PRODUCT_KEY, "WorkerThreads", "dword", str(workers))
        if per_server is not None:
            self.envoyreg("set", gateway.PRODUCT_KEY, "MaxConnectionsPerServer", "dword",
                          str(per_server))

    def add_entries(self, soap_url=None, smtp_port=None, pop_port=None, names=None, imap=None):
        """One entry per mailbox (all of them unless `names`), logging off, in one import; IMAP
        entries when `imap` (default: when the Dovecot serves IMAP), else POP3 ones."""
        imap = self.imap if imap is None else imap
        protected = self.protect(PASSWORD)
        port = pop_port or (self.dovecot.imap_port() if imap else self.dovecot.port)
        host = "imap://127.0.0.1" if imap else "127.0.0.1"
        lines = ["REGEDIT4", "", "[" + gateway.MAPPINGS_KEY + "]"]
        for name in names or self.names:
            fields = [host, str(port), name, protected, soap_url or self.soap_url(), "",
                      "127.0.0.1", str(smtp_port or self.smtp.port), "gateway.example",
                      gateway.GATEWAY_ADDRESS, "1", self.log_path(name), "0", "0", "", ""]
            record = ";".join(fields).replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'"{name}"="{record}"')
        self.envoyreg("import", "-", stdin="\n".join(lines) + "\n")

    def dovecot_log(self):
        try:
            with open(os.path.join(self.dovecot.directory, "dovecot.log"), errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def wait_for(predicate, timeout, step=0.2):
    """True once `predicate()` is; false after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


def pattern_counts(lines):
    """Lines counted by their shape: numbers, names in <>, and addresses taken out."""
    counts = collections.Counter()
    for line in lines:
        text = line.split(": ", 1)[-1] if line[:3].isalpha() and line[3:4] == " " else line
        text = re.sub(r"<[^>]*>", "<>", text)
        text = re.sub(r"(rip|lip|session|mpid|user)=\S+", r"\1=", text)
        counts[re.sub(r"\d+", "N", text)[:120]] += 1
    return counts


class ThreadSampler:
    """The largest number of threads process `pid` had, sampled every 50 ms until stop()."""

    def __init__(self, pid, period=0.05):
        self.pid = pid
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(period,), daemon=True)
        self._thread.start()

    def now(self):
        try:
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _run(self, period):
        while not self._stop.is_set():
            self.most = max(self.most, self.now())
            self._stop.wait(period)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.most


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def login_rate(port, names, parallel, imap=False):
    """Logins a second that the server gives `parallel` clients at once, each logging in to the
    mailboxes in turn (POP3: USER, PASS, STAT, QUIT)."""
    import imaplib
    import poplib
    todo = list(names)
    lock = threading.Lock()
    failures = []

    def work():
        while True:
            with lock:
                if not todo:
                    return
                name = todo.pop()
            try:
                if imap:
                    client = imaplib.IMAP4("127.0.0.1", port)
                    client.login(name, PASSWORD)
                    client.logout()
                else:
                    client = poplib.POP3("127.0.0.1", port, timeout=20)
                    client.user(name)
                    client.pass_(PASSWORD)
                    client.stat()
                    client.quit()
            except Exception as e:  # noqa: BLE001 - counted, not raised
                failures.append(e)

    start = time.monotonic()
    threads = [threading.Thread(target=work) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(names) / (time.monotonic() - start), len(failures)
