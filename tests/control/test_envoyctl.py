"""envoyctl against a real envoyd, with real Dovecot and SOAP peers and an SMTP server (aiosmtpd)
that is down, then up: the queue listing, flush, drop, retry and poll, a SIGKILL during flush and
during drop, who may use the control socket, and clients that misbehave on it.

The gateway's PollingInterval is an hour, so nothing happens unless the test asks for it with
`envoyctl poll` (the first tick is an interval away), and a reply that the SMTP server did not take
waits an hour for its next attempt unless it is flushed."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
import gateway  # noqa: E402
from gateway import echo, request, wait_until  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)

MAILBOX = "Ctl-Box"
SPOOL_NAME = "ctl-box"
DROPPED = b"DROPPED BY THE ADMINISTRATOR"


class Relay:
    """The SMTP server's address as envoyd knows it: refused while down; while up, each
    connection is passed on to the real server, the ones after the first `hold_after` only once
    `release()` is called (envoyd then waits for the greeting meanwhile)."""

    def __init__(self):
        # The port is held from the start, listening only once the relay is up: until then a
        # connection is refused, and no other test on the machine can be given the port (a port
        # left free would go to the next server that binds port 0, and envoyd, pointed at it,
        # would deliver there).
        self.reserved = socket.socket()
        self.reserved.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.reserved.bind(("127.0.0.1", 0))
        self.port = self.reserved.getsockname()[1]
        self.target = None
        self.listener = None
        self.gate = threading.Event()
        self.hold_after = None
        self.connections = 0
        self.lock = threading.Lock()

    def up(self, target_port, hold_after=None):
        self.target, self.hold_after = target_port, hold_after
        self.gate.clear()
        self.connections = 0
        self.listener, self.reserved = self.reserved, None
        self.listener.listen(16)
        thread = threading.Thread(target=self._accept, args=(self.listener,), daemon=True)
        thread.start()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                listener.close()
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def release(self):
        self.gate.set()

    def held(self):
        with self.lock:
            return self.hold_after is not None and self.connections > self.hold_after

    def _serve(self, client):
        with self.lock:
            self.connections += 1
            hold = self.hold_after is not None and self.connections > self.hold_after
        if hold and not self.gate.wait(timeout=60):
            client.close()
            return
        try:
            server = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            client.close()
            return

        def pump(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(server, client), daemon=True)
        back.start()
        pump(client, server)
        back.join()
        client.close()
        server.close()

    def down(self):
        for held in (self.listener, self.reserved):
            if held is not None:
                try:
                    held.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
                except OSError:
                    pass
                held.close()
        self.listener = self.reserved = None


class ControlGateway(gateway.Gateway):
    def __init__(self, imap=False):
        super().__init__()
        self.start_peers({"ctl": "ctl-secret-pw"}, imap=imap)
        self.install(polling_interval=3600)
        self.relay = Relay()
        if imap:
            self.add_entry(MAILBOX, "ctl", pop_host="imap://127.0.0.1",
                           pop_port=self.dovecot.imap_port(), smtp_port=self.relay.port)
        else:
            self.add_entry(MAILBOX, "ctl", smtp_port=self.relay.port)
        self.spool = os.path.join(self.root.path, "var", "spool", "envoyd", SPOOL_NAME)
        self.senders = []

    def send_requests(self, count):
        for _ in range(count):
            sender = f"r{len(self.senders) + 1:02d}@client.example"
            self.senders.append(sender)
            self.mail("ctl", request(sender, echo(f"request of {sender}")))

    def envoyctl(self, *args, user=None):
        argv = [envoytest.program("envoyctl"), *args]
        if user is not None:
            argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
        return subprocess.run(argv, env=self.root.env(), capture_output=True, text=True,
                              timeout=90)

    def ok(self, *args):
        result = self.envoyctl(*args)
        if result.returncode != 0:
            raise AssertionError(f"envoyctl {' '.join(args)}: {result.returncode} {result.stderr}")
        return result.stdout

    def status(self):
        return json.loads(self.ok("status", "--json"))[0]

    def queued_ids(self):
        return [line.split()[0] for line in self.ok("queue").splitlines()
                if line.startswith(SPOOL_NAME + ":r")]

    def recipients(self):
        """The recipients of the delivered replies, in delivery order."""
        return [to for reply in self.replies() for to in reply["to"]]

    def close(self):
        self.relay.down()
        super().close()


def socket_path(gw):
    return os.path.join(gw.root.path, "run", "envoyd", "control")


def daemon_answers(gw):
    """Waits until envoyd answers on its socket (a killed one leaves its socket behind)."""
    return wait_until(lambda: gw.envoyctl("poll", "No-Such-Box").returncode == 1, timeout=20)


class QueueTest(unittest.TestCase):
    """Replies wait while the SMTP server is down; queue lists them, drop removes one with its
    record, flush sends the rest at once, in order, each once."""

    def test_queue_drop_flush(self):
        with ControlGateway() as gw:
            gw.send_requests(4)
            with gw.run(syslog=False) as run:
                self.assertTrue(daemon_answers(gw))
                self.assertIn("polling 1 mailbox now", gw.ok("poll", MAILBOX))
                self.assertTrue(wait_until(lambda: gw.status()["queued"] == 4, timeout=30),
                                gw.ok("status"))
                listing = gw.ok("queue")
                ids = gw.queued_ids()
                self.assertEqual(len(ids), 4, listing)
                for sender in gw.senders:
                    self.assertIn("    to " + sender + "\n", listing)
                self.assertIn("(no connection to the SMTP server)", listing)
                self.assertIn("attempts 1", listing)
                self.assertRegex(listing, r"\n-- 4 replies queued \(\d+ Kbytes\), 0 requests "
                                          r"set aside\.\n$")
                status = gw.status()
                self.assertEqual((status["mailbox"], status["spooled"], status["in_hand"],
                                  status["set_aside"], status["queued"]), (MAILBOX, 0, 0, 0, 4))
                self.assertEqual(status["last_outcome"], "ok")
                line = gw.ok("status")
                self.assertRegex(line, rf"^{MAILBOX}  (idle|polling)  last poll \S+ \S+ ok  "
                                       r"spooled 0  in hand 0  set aside 0  queued 4  "
                                       r"sender proof: none - anyone who can mail this mailbox "
                                       r"can call its service\n$")
                self.assertEqual(status["sender_proof"], "sender proof: none - anyone who can "
                                 "mail this mailbox can call its service")

                dropped = gw.ok("drop", ids[1])
                self.assertIn("reply dropped", dropped)
                # What became of it, and what happens next.
                self.assertEqual(dropped, f"{MAILBOX}: queued reply dropped: "
                                          f"{ids[1].split(':')[1]} to {gw.senders[1]} is never "
                                          "sent; recorded in the transaction log\n")
                self.assertEqual(gw.queued_ids(), [ids[0], ids[2], ids[3]])
                self.assertEqual(gw.transaction_log(MAILBOX).count(DROPPED), 1)
                self.assertIn(gw.senders[1].encode(), gw.transaction_log(MAILBOX))

                # What does not exist, and what is not a command.
                for args, code in [(("drop", ids[1]), 1), (("drop", "nosuch:r1"), 1),
                                   (("retry", ids[0]), 1), (("queue", "No-Such-Box"), 1),
                                   (("flush", "No-Such-Box"), 1), (("drop", "garbage"), 2),
                                   (("frobnicate",), 2), (("drop",), 2),
                                   (("queue", "--json"), 2), (("status", "extra"), 2)]:
                    with self.subTest(args=args):
                        result = gw.envoyctl(*args)
                        self.assertEqual(result.returncode, code, result.stderr)
                        self.assertEqual(result.stdout, "")
                        self.assertTrue(result.stderr.startswith("envoyctl: "), result.stderr)

                # A flush while the server is still down says so, and fails.
                result = gw.envoyctl("flush")
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn(f"{MAILBOX}: 3 replies due now; tried at once: 0 left the queue",
                              result.stderr)
                self.assertIn("3 still queued (no connection: refused)", result.stderr)

                gw.relay.up(gw.smtp.port)
                self.assertIn("3 replies due now; tried at once: 3 left the queue",
                              gw.ok("flush"))
                # The next tick and the next attempt are an hour away: sent at once.
                self.assertTrue(wait_until(lambda: len(gw.replies()) >= 3, timeout=30),
                                gw.ok("queue"))
                self.assertTrue(wait_until(lambda: gw.queued_ids() == [], timeout=30))
                gw.ok("poll")
                time.sleep(1.5)
                self.assertEqual(gw.recipients(),
                                 [gw.senders[0], gw.senders[2], gw.senders[3]], "in order, once")
                self.assertEqual(run.stop(), 0)

            # A stopped daemon: status and queue read the spool, the rest need the daemon.
            self.assertIn("The queue is empty.", gw.ok("queue"))
            self.assertEqual(gw.status()["state"], "stopped")
            for args in (("flush",), ("poll",), ("drop", ids[0]), ("retry", SPOOL_NAME + ":f1-0")):
                with self.subTest(args=args):
                    result = gw.envoyctl(*args)
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assertIn("not running", result.stderr)


class ImapFlushTest(unittest.TestCase):
    """An IMAP mailbox waits in IDLE on no worker: a flush wakes it at once, and the IDLE goes
    on after it (new mail is still answered)."""

    def test_flush_reaches_a_mailbox_in_idle(self):
        with ControlGateway(imap=True) as gw:
            gw.send_requests(2)
            with gw.run(syslog=False) as run:
                self.assertTrue(daemon_answers(gw))
                self.assertTrue(wait_until(lambda: gw.status()["queued"] == 2, timeout=30),
                                gw.ok("status"))
                self.assertTrue(wait_until(lambda: gw.status()["state"] == "in IDLE",
                                           timeout=30), gw.ok("status"))
                gw.relay.up(gw.smtp.port)
                self.assertIn("2 replies due now", gw.ok("flush"))
                # The IDLE's renewal is 29 minutes away: sent at once.
                self.assertTrue(wait_until(lambda: len(gw.replies()) >= 2, timeout=30),
                                gw.ok("queue"))
                gw.send_requests(1)
                self.assertTrue(wait_until(lambda: len(gw.replies()) >= 3, timeout=30),
                                "pushed mail after the flush")
                self.assertEqual(gw.recipients(), gw.senders, "in order, once")
                self.assertEqual(run.stop(), 0)


def reply_file(recipient):
    """A queued reply's file (docs/spool.md), never tried."""
    data = b"envoy-reply 1 %020d %020d %020d -\n" % (0, 0, 0)
    for name, text in ((b"recipient", recipient), (b"sender", b"soap@gateway.example"),
                       (b"summary", b"FROM: <" + recipient + b">"), (b"request", b"<q/>"),
                       (b"response", b"<a/>"), (b"message", b"Subject: re\r\n\r\nleft\r\n")):
        data += name + b" %d\n" % len(text) + text + b"\n"
    return data


def journal_record(state, mail):
    """A record of a spool journal (docs/spool.md) holding `mail` in `state`."""
    lines = mail.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    body = b"".join(line + b"\r\n" for line in lines)
    header = b"envoy-mail 2 %s %020d %020d k\n" % (state, len(lines), len(body))
    return header + body


class RetryTest(unittest.TestCase):
    """A request found in hand at a start a second time is set aside and its sender told so;
    retry processes it once more, and it is answered once."""

    def test_a_set_aside_request_is_released_with_retry(self):
        with ControlGateway() as gw:
            sender = "held@client.example"
            os.makedirs(gw.spool, mode=0o700)
            with open(os.path.join(gw.spool, "00000000000000000001.poll"), "wb") as f:
                f.write(journal_record(b"2", request(sender, echo("once more, please"))))
            envoytest.give_to_daemon(gw.spool)
            for name in os.listdir(gw.spool):
                envoytest.give_to_daemon(os.path.join(gw.spool, name))
            # The spool of an entry deleted since, with a reply left in it.
            orphan = os.path.join(os.path.dirname(gw.spool), "gone-box")
            os.makedirs(orphan, mode=0o700)
            with open(os.path.join(orphan, "00000000000000000004.reply"), "wb") as f:
                f.write(reply_file(b"left@client.example"))
            for path in (orphan, os.path.join(orphan, "00000000000000000004.reply")):
                envoytest.give_to_daemon(path)
            gw.relay.up(gw.smtp.port)
            with gw.run(syslog=False) as run:
                self.assertTrue(daemon_answers(gw))
                gw.ok("poll")
                self.assertTrue(wait_until(lambda: gw.status()["set_aside"] == 1, timeout=30))
                self.assertTrue(wait_until(lambda: len(gw.replies()) == 1, timeout=20))
                self.assertIn(b"SET ASIDE", gw.replies()[0]["data"].upper())
                listing = gw.ok("queue")
                item = SPOOL_NAME + ":f1-0"
                self.assertIn(item + "  set-aside request  ", listing)
                self.assertIn("    from <" + sender + ">\n", listing)
                self.assertIn("1 request set aside.", listing)
                # The running daemon lists the orphan apart, as a stopped one does.
                self.assertIn("gone-box:r4  reply  ", listing)
                self.assertIn(" mailbox gone-box (a spool directory without an entry)\n",
                              listing)
                self.assertRegex(gw.ok("status"),
                                 r"\nSpool directories without an entry:\n  gone-box  no entry  "
                                 r"last poll -  spooled 0  in hand 0  set aside 0  queued 1\n$")
                orphans = [m for m in json.loads(gw.ok("status", "--json")) if m["orphan"]]
                self.assertEqual([(m["spool"], m["state"], m["queued"]) for m in orphans],
                                 [("gone-box", "no entry", 1)])

                retried = gw.ok("retry", item)
                self.assertIn("spooled again", retried)
                self.assertEqual(retried, f"{MAILBOX}: set-aside request released: f1-0 (from "
                                          f"<{sender}>) is spooled again and processed now; its "
                                          "sender gets the service's answer (or its reply is "
                                          "queued, as envoyctl queue then shows)\n")
                # At least: a second answer to the same request is told apart below.
                self.assertTrue(wait_until(lambda: len(gw.replies()) >= 2, timeout=30),
                                (gw.envoyctl("status").stdout, gw.envoyctl("queue").stdout,
                                 gw.transaction_log(MAILBOX)))
                gw.ok("poll")
                time.sleep(1.5)
                self.assertEqual(len(gw.replies()), 2, "answered once")
                self.assertIn(b"once more, please", gw.replies()[1]["data"])
                self.assertEqual(gw.status()["set_aside"], 0)
                self.assertEqual(gw.envoyctl("retry", item).returncode, 1)
                self.assertEqual(run.stop(), 0)


class KillTest(unittest.TestCase):
    """envoyd killed (SIGKILL) while a flush sends and right as a drop is applied: after a
    restart and another flush, every reply but the dropped one is delivered exactly once, and
    the dropped one is either sent once (the drop never applied) or recorded once."""

    COUNT = 5

    def queue_replies(self, gw, run):
        self.assertTrue(daemon_answers(gw))
        gw.ok("poll")
        self.assertTrue(wait_until(lambda: gw.status()["queued"] == self.COUNT, timeout=30))

    def finish(self, gw):
        with gw.run(syslog=False) as run:
            self.assertTrue(daemon_answers(gw))
            gw.ok("poll")  # the first run takes up the spool
            self.assertTrue(wait_until(lambda: not gw.status()["in_hand"], timeout=20))
            # Exactly once is what this checks, not that one flush gets through: on a busy
            # machine a conversation may meet a temporary failure, which defers the rest of the
            # run's replies. Another flush sends them.
            for _ in range(3):
                gw.envoyctl("flush")  # exit 4 while any stays queued
                if wait_until(lambda: gw.status()["queued"] == 0, timeout=30):
                    break
            self.assertEqual(gw.status()["queued"], 0, gw.ok("queue"))
            time.sleep(1)
            self.assertEqual(run.stop(), 0)

    def test_a_kill_during_flush(self):
        with ControlGateway() as gw:
            # One conversation per reply, so that the relay, which counts connections, can stop
            # the flush between two replies (replies sharing a conversation are killed at each
            # step in tests/session/test_shared_smtp.py).
            gw.envoyreg("set", gateway.PRODUCT_KEY, "SmtpRepliesPerConversation", "dword", "1")
            gw.send_requests(self.COUNT)
            with gw.run(syslog=False) as run:
                self.queue_replies(gw, run)
                # Two replies go through; the third conversation waits for its greeting.
                gw.relay.up(gw.smtp.port, hold_after=2)
                flush = subprocess.Popen([envoytest.program("envoyctl"), "flush"],
                                         env=gw.root.env(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                self.assertTrue(wait_until(lambda: len(gw.replies()) == 2 and gw.relay.held(),
                                           timeout=30))
                run.signal(signal.SIGKILL)
                run.wait()
                flush.wait(timeout=90)
            self.assertEqual(len(gw.replies()), 2, "killed in the middle of the flush")
            gw.relay.release()
            self.finish(gw)
            self.assertEqual(gw.recipients(), gw.senders, "each once, in order")

    def test_a_kill_during_drop(self):
        with ControlGateway() as gw:
            gw.send_requests(self.COUNT)
            with gw.run(syslog=False) as run:
                self.queue_replies(gw, run)
                victim = gw.queued_ids()[2]
                drop = subprocess.Popen([envoytest.program("envoyctl"), "drop", victim],
                                        env=gw.root.env(), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(0.05)
                run.signal(signal.SIGKILL)
                run.wait()
                drop.wait(timeout=90)
            gw.relay.up(gw.smtp.port)
            self.finish(gw)
            recorded = (gw.transaction_log(MAILBOX) or b"").count(DROPPED)
            others = [s for i, s in enumerate(gw.senders) if i != 2]
            if recorded:
                self.assertEqual(recorded, 1)
                self.assertEqual(gw.recipients(), others)
            else:
                self.assertEqual(gw.recipients(), gw.senders, "the drop never applied: sent once")


class AccessTest(unittest.TestCase):
    """Who may use the socket, and what a misbehaving client costs."""

    @classmethod
    def setUpClass(cls):
        cls.gw = ControlGateway()
        cls.gw.relay.up(cls.gw.smtp.port)
        cls.service = cls.gw.run(syslog=False).__enter__()
        if not daemon_answers(cls.gw):
            cls.tearDownClass()
            raise AssertionError("no control socket")

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        cls.gw.close()

    def test_the_socket_mode(self):
        mode = os.stat(socket_path(self.gw)).st_mode
        self.assertEqual(mode & 0o777, 0o660)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run envoyctl as another user")
    def test_another_user_is_refused_even_with_the_socket_open_to_all(self):
        path = socket_path(self.gw)
        for folder in (os.path.dirname(os.path.dirname(path)), os.path.dirname(path)):
            os.chmod(folder, 0o755)
        os.chmod(path, 0o666)
        try:
            result = self.gw.envoyctl("status", user=65534)
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertIn("permission denied", result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertEqual(self.gw.envoyctl("status").returncode, 0, "root still is let in")
        finally:
            os.chmod(path, 0o660)
            os.chmod(os.path.dirname(path), 0o750)

    def exchange(self, data, shut=True):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(socket_path(self.gw))
            try:
                s.sendall(data)
                if shut:
                    s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # answered and closed before everything went
            answer = b""
            try:
                while chunk := s.recv(65536):
                    answer += chunk
            except ConnectionResetError:
                pass
            return answer

    def test_hostile_clients_cost_their_own_connection_only(self):
        gw = self.gw
        slow = []
        for _ in range(3):  # connect and send nothing
            s = socket.socket(socket.AF_UNIX)
            s.connect(socket_path(gw))
            slow.append(s)
        try:
            for data, why in [(b"hello\n", b"not a control request"),
                              (b"envoyctl/9 status\n", b"version not supported"),
                              (b"envoyctl/1 status %ZZ\n", b"badly written"),
                              (b"envoyctl/1 drop\n", b"wrong number"),
                              (b"\x00\xff" * 100 + b"\n", b"not a control request"),
                              (b"x" * (1 << 20), b"not a control request")]:
                with self.subTest(data=data[:20]):
                    answer = self.exchange(data)
                    self.assertTrue(answer.startswith(b"envoyctl/1 2 "), answer[:80])
                    self.assertIn(why, answer)
            # The daemon goes on meanwhile: envoyctl is answered while silent clients are still
            # held (a server that waited for them would answer only after their deadline has
            # let them go), and mail is answered.
            silent = []
            for _ in range(3):
                s = socket.socket(socket.AF_UNIX)
                s.connect(socket_path(gw))
                silent.append(s)
            try:
                gw.ok("status")
                for s in silent:
                    with self.assertRaises(BlockingIOError, msg="answered before they were let go"):
                        s.recv(1, socket.MSG_DONTWAIT)
            finally:
                for s in silent:
                    s.close()
            gw.send_requests(1)
            gw.ok("poll")
            self.assertTrue(wait_until(lambda: len(gw.replies()) == 1, timeout=30))
            # A client that sends nothing is let go after its deadline.
            slow[0].settimeout(10)
            self.assertEqual(slow[0].recv(100), b"")
        finally:
            for s in slow:
                s.close()


if __name__ == "__main__":
    envoytest.main()
