"""No request lost, none answered twice, no abort, when the spool's file system fills up: a
small tmpfs mounted as the spool root ($ENVOY_ROOT/var/spool/envoyd), filled by a filler file
beside the spool directory while envoyd polls real Dovecot (behind the POP3 proxy), then freed.
Also each kill point of the spool's SIGKILL table with the file system full at the kill and at
the restart. Needs root (mount); skipped with the reason otherwise."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
import test_spool  # noqa: E402  (a module, so its test classes do not run here again)
from gateway import echo  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402

MAILBOX = "spooled"  # the Dovecot user behind test_spool's entry


def mount_unavailable_reason():
    """None when a tmpfs can be mounted here, else why not."""
    if os.geteuid() != 0:
        return "a full file system is made by mounting a small tmpfs, which needs root"
    probe = tempfile.mkdtemp(prefix="envoy-tmpfs-probe-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            return "mounting a tmpfs is not permitted here: " + mounted.stderr.strip()
        subprocess.run(["umount", probe], check=True)
        return None
    finally:
        os.rmdir(probe)


SKIP_MOUNT = mount_unavailable_reason()


class Tmpfs:
    """A tmpfs of `size` bytes mounted at `path`, with a filler file that takes its space."""

    def __init__(self, path, size):
        self.path = path
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                       check=True, capture_output=True)
        envoytest.give_to_daemon(path)
        self.filler = os.path.join(path, "filler")

    def available(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def fill(self, leave=0):
        """Grows the filler until at most `leave` bytes are free (or none are). None."""
        chunk = b"\0" * 4096
        with open(self.filler, "ab") as f:
            while self.available() > leave:
                try:
                    f.write(chunk)
                    f.flush()
                except OSError:
                    break

    def free(self):
        try:
            os.remove(self.filler)
        except FileNotFoundError:
            pass

    def close(self):
        subprocess.run(["umount", "-l", self.path], capture_output=True)


class FullDiskGateway(test_spool.SpoolGateway):
    """test_spool's gateway (one entry, read through the POP3 proxy, or over IMAP with no
    proxy) whose spool root is a small tmpfs."""

    def __init__(self, size, imap=False):
        if imap:
            gateway.Gateway.__init__(self)
            self.users = {MAILBOX: "spooled-secret-pw"}
            peer_dir = os.path.join(self.root.path, "peers")
            self.dovecot = peers.DovecotPeer(os.path.join(peer_dir, "dovecot"), self.users,
                                             imap=True).start()
            self.smtp = peers.SmtpPeer(os.path.join(peer_dir, "smtp")).start()
            self.soap = peers.SoapPeer(os.path.join(peer_dir, "soap")).start()
            self.install(polling_interval=1)
            self.proxy = None
            self.add_entry(test_spool.MAILBOX, MAILBOX, pop_host="imap://127.0.0.1",
                           pop_port=self.dovecot.imap_port())
            self.spool = os.path.join(self.root.path, "var", "spool", "envoyd",
                                      test_spool.SPOOL_NAME)
            self.senders = []
        else:
            super().__init__()
        self.tmpfs = Tmpfs(os.path.join(self.root.path, "var", "spool", "envoyd"), size)
        os.makedirs(os.path.join(self.root.path, "var", "log", "envoy"), exist_ok=True)
        self.seen = {}  # reply file -> its recipients, read once

    def began(self):
        """Whether the first conversation has taken a mail."""
        if self.proxy is not None:
            return "RETR 1 answered" in self.proxy.events()
        return len(self.waiting(MAILBOX)) < len(self.senders) or bool(self.spool_files(".tmp"))

    def answers(self):
        """How often each sender was answered (the SMTP server's envelopes, each read once)."""
        folder = self.smtp.directory / "messages"
        for name in os.listdir(folder):
            if name.endswith(".env") and name not in self.seen:
                with open(folder / name) as f:
                    self.seen[name] = f.read().splitlines()[1:]
        counts = {}
        for recipients in self.seen.values():
            for recipient in recipients:
                counts[recipient] = counts.get(recipient, 0) + 1
        return counts

    def accounted(self):
        """(answered, on the server, in the spool or its queue) now. Read in the order a request
        moves (server, spool, answered), so that one that moves meanwhile is counted twice,
        never missed."""
        on_server = len(self.waiting(MAILBOX))
        spooled = self.spooled() + len(self.spool_files(".reply"))
        return len(self.answers()), on_server, spooled

    def keep_full(self, runs, seconds):
        """Keeps the file system full for `seconds` (what envoyd frees is taken again) while
        `runs` goes on."""
        runs.wait_until(lambda: self.tmpfs.fill(0), seconds)

    def close(self):
        self.tmpfs.close()
        if self.proxy is None:
            gateway.Gateway.close(self)
        else:
            super().close()


def wait_until(predicate, timeout, step=0.2):
    # Its checks list the spool of thousands of requests: a slower pace than the others'.
    return gateway.wait_until(predicate, timeout, step)


class Runs:
    """envoyd started again after each abnormal exit, as the packaged unit does
    (Restart=on-failure), at most `restarts` times; the exits are kept for the verdict."""

    def __init__(self, gw, syslog=None, restarts=5):
        self.gw, self.syslog, self.restarts = gw, syslog, restarts
        self.exits = []  # (status, the last lines of its standard error)
        self.run = None
        self._start()

    def _start(self):
        self.run = envoytest.ServiceRun(self.gw.root, [envoytest.program("envoyd")],
                                        syslog=self.syslog)

    def _ended(self):
        self.run.wait()
        self.exits.append((self.run.process.returncode, self.run.stderr.strip()[-300:]))
        self.run.__exit__(None, None, None)

    def check(self):
        """Starts envoyd again when it has ended; True while it runs, false once it has ended
        more than `restarts` times."""
        if len(self.exits) > self.restarts:
            return False
        if self.run.process.poll() is None:
            return True
        self._ended()
        if len(self.exits) > self.restarts:
            return False
        time.sleep(0.5)
        self._start()
        return True

    def wait_until(self, predicate, timeout):
        return wait_until(lambda: not self.check() or predicate(), timeout)

    def stop(self):
        """SIGTERM; the exit status of the last run (None when it had already ended)."""
        if self.check() and self.run.process.poll() is None:
            status = self.run.stop()
            self.run.__exit__(None, None, None)
            return status
        return None

    def close(self):
        if self.run is not None:
            self.run.__exit__(None, None, None)


def abnormal(exits):
    return [e for e in exits if e[0] != 0]


# The reports of a spool that cannot take mail: when it begins (while writing, or at the sync
# before QUIT), and when the spool takes mail again.
FULL_BEGINS = ("could not be spooled", "could not be synced")
FULL_ENDS = "takes mail again"


def spool_reports(texts):
    """The error reports, and the others about the spool (the mailbox's own name, <spooled>,
    aside)."""
    return [t for t in texts
            if t.startswith("Error:") or "spool" in t.replace(f"<{MAILBOX}>", "")]


@unittest.skipIf(SKIP_MOUNT, SKIP_MOUNT)
class FullDiskTest(unittest.TestCase):
    """The spool's file system runs out of space while envoyd polls; then space returns.
    Every request ends answered exactly once, nothing stays on the server, envoyd never
    aborts, and the full disk is reported a few times, not once per mail or per poll."""

    CASES = [
        # name, requests, the body of request i, tmpfs size, bytes left free at the start,
        # the RETR after which the rest is filled (None: never), seconds the disk stays full,
        # over IMAP
        ("3,000 small requests, 200 KiB free", 3000, lambda i: echo(f"request {i}"),
         8 << 20, 200 << 10, None, 3, False),
        ("3,000 small requests, filled during the poll", 3000, lambda i: echo(f"request {i}"),
         8 << 20, 4 << 20, "RETR 1000 answered", 3, False),
        ("12 requests of 40 KB, too little space for them", 12,
         lambda i: echo(f"request {i} " + "x" * 40000), 4 << 20, 200 << 10, None, 4, False),
        ("IMAP: 3,000 small requests, 200 KiB free", 3000, lambda i: echo(f"request {i}"),
         8 << 20, 200 << 10, None, 3, True),
    ]

    SKIP_SYSLOG = envoytest.SyslogCapture.unavailable_reason()

    maxDiff = None

    def test_a_full_spool_loses_nothing(self):
        for name, count, body, size, leave, fill_at, full_for, imap in self.CASES:
            with self.subTest(name):
                self.run_case(count, body, size, leave, fill_at, full_for, imap)

    def run_case(self, count, body, size, leave, fill_at, full_for, imap):
        gw = FullDiskGateway(size, imap=imap)
        self.addCleanup(gw.close)
        gw.send_requests(count, body=body)
        gw.tmpfs.fill(leave)
        syslog = None if self.SKIP_SYSLOG else envoytest.SyslogCapture(gw.root.path)
        if syslog is not None:
            self.addCleanup(syslog.close)
        runs = Runs(gw, syslog)
        self.addCleanup(runs.close)

        if fill_at is not None:
            self.assertTrue(runs.wait_until(lambda: fill_at in gw.proxy.events(), 60),
                            f"{fill_at} never came")
            gw.tmpfs.fill(0)
        # The first poll meets the full disk; later polls meet it again while it stays full.
        self.assertTrue(runs.wait_until(gw.began, 20), "no poll began")
        gw.keep_full(runs, full_for)
        answered, on_server, spooled = gw.accounted()
        full_texts = syslog.texts() if syslog else []
        # Every problem is gathered, so that one run tells all of what went wrong.
        problems = []
        if answered + on_server + spooled < count:
            problems.append(f"while full, {count - answered - on_server - spooled} requests "
                            f"were nowhere: {answered} answered, {on_server} on the server, "
                            f"{spooled} spooled")

        gw.tmpfs.free()
        last = [None, time.monotonic()]

        def settled():
            now = gw.accounted()
            if now[1:] == (0, 0) and now[0] >= count:
                return True
            if now != last[0]:
                last[0], last[1] = now, time.monotonic()
            return time.monotonic() - last[1] > 15  # no progress at all for 15 s: stuck
        runs.wait_until(settled, 240)
        time.sleep(1.5)  # one more poll: nothing more comes
        status = runs.stop()
        answers = gw.answers()
        texts = syslog.texts() if syslog else []
        if abnormal(runs.exits):
            problems.append(f"envoyd ended abnormally {len(abnormal(runs.exits))} times: "
                            f"{abnormal(runs.exits)[0]}")
        if status != 0:
            problems.append(f"the stop ended with {status}")
        missing = [s for s in gw.senders if s not in answers]
        if missing:
            problems.append(f"{len(missing)} of {count} never answered (first: {missing[:5]})")
        doubled = {s: n for s, n in answers.items() if n != 1}
        if doubled:
            problems.append(f"{len(doubled)} answered more than once "
                            f"(first: {sorted(doubled.items())[:5]})")
        if gw.waiting(MAILBOX):
            problems.append(f"{len(gw.waiting(MAILBOX))} left on the server")
        left = [n for n in gw.spool_files("") if n != "ledger"]
        if left:
            problems.append(f"left in the spool: {left[:5]} ({len(left)} files)")
        if syslog is not None:
            # The full disk is reported once when it begins and once when it ends; the whole
            # run has a few reports, not one per mail or per poll.
            begins = [t for t in texts if any(text in t for text in FULL_BEGINS)]
            ends = [t for t in texts[len(full_texts):] if FULL_ENDS in t]
            if len(begins) != 1 or begins[0] not in full_texts:
                problems.append(f"the full disk was reported {len(begins)} times, not once "
                                f"when it began: {begins[:3]}")
            if len(ends) != 1:
                problems.append(f"the end of the full disk was reported {len(ends)} times, "
                                f"not once: {ends[:3]}")
            if [t for t in begins + ends if "()" in t]:
                problems.append(f"a report without its reason: {begins + ends}")
            if len(spool_reports(texts)) > 4:
                problems.append(f"{len(spool_reports(texts))} reports of errors or of the "
                                f"spool, first: {spool_reports(texts)[:3]}")
        self.assertEqual(problems, [], "\n".join(problems))


@unittest.skipIf(SKIP_MOUNT, SKIP_MOUNT)
class FullDiskKillTest(unittest.TestCase):
    """The spool's SIGKILL table (test_spool.KillTest.POINTS) with the disk full: at each
    kill point the spool's file system is filled, envoyd is killed and started again on the
    full disk; then space returns. Each request ends answered as often as the table says."""

    COUNT = 3
    FULL_AFTER_RESTART = 3  # seconds of polls on the full disk before space returns

    def test_a_kill_at_each_point_with_the_disk_full(self):
        for name, hold, point, times, refuse in test_spool.KillTest.POINTS:
            with self.subTest(name):
                self.kill_on_a_full_disk(hold, point, times, refuse)

    def kill_on_a_full_disk(self, hold, point, times, refuse):
        gw = FullDiskGateway(2 << 20)
        self.addCleanup(gw.close)
        # Requests of 30 KB: the spool's writes reach the file system within a poll.
        gw.send_requests(self.COUNT, body=lambda i: echo(f"request {i} " + "x" * 30000))
        gw.proxy.reset(hold=hold, refuse=refuse)
        with gw.run(syslog=False) as run:
            reached = point(gw)
            gw.tmpfs.fill(0)
            run.signal(signal.SIGKILL)
            run.wait()
        self.assertTrue(reached, "the kill point was never reached")
        before = gw.answers()

        gw.proxy.reset(refuse=refuse)
        runs = Runs(gw)
        self.addCleanup(runs.close)
        gw.keep_full(runs, self.FULL_AFTER_RESTART)
        answered, on_server, spooled = gw.accounted()
        self.assertGreaterEqual(answered + on_server + spooled, self.COUNT,
                                f"on the full disk: {answered} answered, {on_server} on the "
                                f"server, {spooled} spooled; exits {runs.exits}")
        gw.tmpfs.free()
        runs.wait_until(lambda: gw.accounted() == (self.COUNT, 0, 0), 60)
        time.sleep(1.5)  # one more poll: nothing more comes
        status = runs.stop()
        answers = gw.answers()
        report = (f"exits {runs.exits}; answers {answers}, on the server "
                  f"{gw.waiting(MAILBOX)}, spool {gw.spool_files('')}")
        self.assertEqual(abnormal(runs.exits), [], report)
        self.assertEqual(status, 0, report)
        self.assertEqual(sorted(answers), gw.senders, "every request answered: " + report)
        self.assertEqual(gw.spool_files(".tmp"), [], report)
        if hold:
            self.assertEqual(before, {}, "nothing is processed before QUIT")
        if times is None:
            self.assertLessEqual(max(answers.values()), 2, f"at most twice: {report}")
        else:
            self.assertEqual(set(answers.values()), {times}, f"answered: {report}")


if __name__ == "__main__":
    envoytest.main(verbosity=2)
