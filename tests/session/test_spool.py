"""No request lost, none answered twice: envoyd killed (SIGKILL) at each point of a request's
road and started again, a spool that cannot be written, and a stop while requests wait. Real
Dovecot (which offers UIDL; behind a small proxy that tells the test where the POP3 conversation
is), SMTP (aiosmtpd) and SOAP (spyne) peers."""

import collections
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, envelope, request  # noqa: E402
from pop3_proxy import Pop3Proxy  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)

MAILBOX = "Spool-Box"  # the entry's name, with upper case: its spool is var/spool/envoyd/spool-box
SPOOL_NAME = "spool-box"


class SpoolGateway(gateway.Gateway):
    """A gateway whose one entry reads its mailbox through a Pop3Proxy."""

    def __init__(self):
        super().__init__()
        self.start_peers({"spooled": "spooled-secret-pw"})
        self.install(polling_interval=1)
        self.proxy = Pop3Proxy(self.dovecot.port)
        self.add_entry(MAILBOX, "spooled", pop_port=self.proxy.port)
        self.spool = os.path.join(self.root.path, "var", "spool", "envoyd", SPOOL_NAME)
        self.senders = []

    def send_requests(self, count, body=lambda i: echo(f"request {i}")):
        for i in range(count):
            sender = f"r{len(self.senders) + 1:02d}@client.example"
            self.senders.append(sender)
            self.mail("spooled", request(sender, body(i)))

    def answers(self):
        """How often each sender was answered."""
        counts = collections.Counter()
        for reply in self.replies():
            for recipient in reply["to"]:
                counts[recipient] += 1
        return counts

    def spool_files(self, suffix=".poll"):
        try:
            return sorted(n for n in os.listdir(self.spool) if n.endswith(suffix))
        except FileNotFoundError:
            return []

    def spooled(self):
        """The requests the spool's journals hold that are still to be processed."""
        return gateway.spooled_requests(self.spool)

    def soap_calls(self):
        try:
            with open(os.path.join(self.soap.directory, "requests.log"), "rb") as f:
                return f.read().count(b"</soapenv:Envelope>")
        except FileNotFoundError:
            return 0

    def close(self):
        self.proxy.close()
        super().close()


wait_until = gateway.wait_until


class KillTest(unittest.TestCase):
    """Three requests; envoyd is killed at one point of the second one's road, then started
    again. Every request must end up answered (none lost, since each is either still on the
    server or in the spool), and, with the UIDL ledger and the answered mark, each exactly once
    where the table says so."""

    COUNT = 3

    def setUp(self):
        self.gw = SpoolGateway()

    def tearDown(self):
        self.gw.close()

    def kill_then_restart(self, hold, point, refuse=()):
        gw = self.gw
        gw.send_requests(self.COUNT)
        gw.proxy.reset(hold=hold, refuse=refuse)
        with gw.run(syslog=False) as run:
            reached = point()
            run.signal(signal.SIGKILL)
            run.wait()
        self.assertTrue(reached, "the kill point was never reached")
        before = gw.answers()
        on_server = len(gw.waiting("spooled"))
        spooled = gw.spooled()
        self.assertGreaterEqual(on_server + spooled + len(before), self.COUNT,
                                "each request is on the server, in the spool or answered")

        gw.proxy.reset(refuse=refuse)
        with gw.run(syslog=False) as run:
            self.assertTrue(wait_until(lambda: len(gw.answers()) == self.COUNT
                                       and not gw.waiting("spooled")
                                       and not gw.spooled(), timeout=60),
                            f"after the restart: answers {gw.answers()}, "
                            f"on the server {gw.waiting('spooled')}, spool {gw.spool_files()}")
            time.sleep(1.5)  # one more poll: nothing more comes
            self.assertEqual(run.stop(), 0)
        answers = gw.answers()
        self.assertEqual(sorted(answers), gw.senders, "every request answered")
        self.assertEqual(gw.spool_files(".tmp"), [])
        return before, answers

    # Where envoyd is killed, whether anything is answered before, and whether each request is
    # then answered exactly once. The one window left is between the SMTP server's 2xx and the
    # answered mark (docs/spool.md): a kill in it answers that request a second time, so the rows
    # whose kill can fall into a reply's conversation allow it.
    # Without UIDL (the proxy refuses it), a kill between the commit and QUIT's answer leaves
    # every request both on the server and in the spool: each is answered twice.
    POINTS = [
        # name, held command, the point, how often each request is answered (None: at most
        # twice), and the commands the proxy refuses
        ("after a RETR", {"DELE 2"}, lambda gw: gw.proxy.wait_for("RETR 2 answered"), 1, ()),
        ("after the spool write (DELE 2 held)", {"DELE 2"},
         lambda gw: gw.proxy.wait_for("held DELE 2") and gw.spool_files(".tmp") != [], 1, ()),
        ("after DELE, before QUIT is answered (QUIT held)", {"QUIT"},
         lambda gw: gw.proxy.wait_for("held QUIT"), 1, ()),
        # The reply of the request before is sent while this SOAP call runs, so the kill may
        # fall into that reply's window.
        ("after the SOAP call", set(), lambda gw: wait_until(lambda: gw.soap_calls() >= 2),
         None, ()),
        ("after the reply was accepted", set(),
         lambda gw: wait_until(lambda: len(gw.replies()) >= 2), None, ()),
        ("without UIDL, after DELE, before QUIT is answered", {"QUIT"},
         lambda gw: gw.proxy.wait_for("held QUIT"), 2, {"UIDL"}),
    ]

    def test_a_kill_at_each_point(self):
        for name, hold, point, times, refuse in self.POINTS:
            with self.subTest(name):
                self.gw.close()
                self.gw = SpoolGateway()
                before, answers = self.kill_then_restart(hold, lambda: point(self.gw), refuse)
                if hold:
                    self.assertEqual(before, {}, "nothing is processed before QUIT")
                if times is None:
                    self.assertLessEqual(max(answers.values()), 2, f"at most twice: {answers}")
                else:
                    self.assertEqual(set(answers.values()), {times}, f"answered: {answers}")


SKIP_SYSLOG = envoytest.SyslogCapture.unavailable_reason()


class ReadOnlySpool:
    """Stands in for a SyslogCapture in ServiceRun: the same private mount namespace, with the
    spool directory mounted read-only (not writable even for root)."""

    def __init__(self, capture, spool):
        self.capture, self.spool = capture, spool

    def wrap(self, argv):
        wrapped = self.capture.wrap(argv)
        at = wrapped.index("--")
        return wrapped[:at] + ["--ro-bind", self.spool, self.spool] + wrapped[at:]


@unittest.skipIf(SKIP_SYSLOG, SKIP_SYSLOG)
class SpoolFailureTest(unittest.TestCase):
    def setUp(self):
        self.gw = SpoolGateway()

    def tearDown(self):
        self.gw.close()

    def test_an_unwritable_spool_deletes_nothing_on_the_server(self):
        gw = self.gw
        gw.send_requests(2)
        os.makedirs(gw.spool, mode=0o700)
        envoytest.give_to_daemon(gw.spool)
        waiting = gw.waiting("spooled")
        capture = envoytest.SyslogCapture(gw.root.path)
        try:
            with envoytest.ServiceRun(gw.root, [envoytest.program("envoyd")],
                                      syslog=ReadOnlySpool(capture, gw.spool)) as run:
                # A mail that cannot be spooled is not even retrieved.
                self.assertTrue(gw.proxy.wait_for("QUIT answered", timeout=30))
                time.sleep(1.5)  # a second poll
                self.assertEqual(run.stop(), 0)
            texts = capture.texts()
        finally:
            capture.close()
        self.assertEqual(len(gw.waiting("spooled")), len(waiting))
        self.assertEqual(gw.replies(), [])
        self.assertNotIn("DELE 1 answered", gw.proxy.events())
        self.assertNotIn("RETR 1 answered", gw.proxy.events())
        # Reported when the spool starts failing, not again at every poll while it does.
        self.assertGreaterEqual(gw.proxy.events().count("QUIT answered"), 2)
        failed = [t for t in texts if "could not be spooled" in t]
        self.assertEqual(len(failed), 1, texts)
        self.assertEqual(len([t for t in texts if "message ledger" in t]), 1, texts)
        self.assertEqual(
            failed[0],
            "Error: 2 of 2 retrieved messages of mailbox <spooled> could not be spooled (cannot "
            f"create {gw.spool}/00000000000000000001.tmp: Read-only file system); they stay on "
            "the server.")

    def test_a_stop_leaves_retrieved_requests_spooled_for_the_restart(self):
        gw = self.gw
        gw.send_requests(20, body=lambda i: envelope("Slow", "ms", 400))
        with gw.run() as run:
            self.assertTrue(gw.proxy.wait_for("QUIT answered", timeout=30))
            self.assertEqual(gw.waiting("spooled"), [])
            self.assertEqual(gw.spooled(), 20)
            at_the_stop = len(gw.replies())
            self.assertEqual(run.stop(), 0)
        # The stop ends after the request in hand (0.4 s of a 1.5 s grace) and starts no other;
        # how long it took is the stop benchmark's figure.
        self.assertFalse(any("still busy" in text for text in gw.syslog.texts()),
                         "the request in hand ends within the stop's grace")
        answered_before = len(gw.replies())
        self.assertLessEqual(answered_before, at_the_stop + 1, "the one in hand at most")
        self.assertLess(answered_before, 20)
        self.assertEqual(gw.spooled(), 20 - answered_before)
        gw.syslog.close()
        gw.syslog = None

        with gw.run(syslog=False) as run:
            self.assertTrue(wait_until(lambda: len(gw.replies()) == 20, timeout=60))
            self.assertEqual(run.stop(), 0)
        answers = gw.answers()
        self.assertEqual(sorted(answers), gw.senders)
        self.assertEqual(set(answers.values()), {1}, "a stop answers nothing twice")
        order = [reply["to"][0] for reply in gw.replies()]
        self.assertEqual(order, gw.senders, "in the order they were retrieved")
        self.assertEqual(gw.spool_files(), [])


if __name__ == "__main__":
    envoytest.main(verbosity=2)
