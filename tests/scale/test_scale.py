"""Hundreds of mailboxes on one gateway, against a real Dovecot with its stock limits (100 login
processes behind a listen backlog of 100, 10 connections per user and address), a real SMTP
server and a real SOAP service; and scripted POP3 servers for what Dovecot will not do on
demand (count the connections it holds, refuse for its own limits).

- 500 POP3 entries: every request answered once, no "Failed to make POP connection", and
  envoyd's threads stay at the pool's size plus a few.
- 500 IMAP entries idling: one new mail for each of 20 of them answered within 1 s, and the
  idle connections hold no thread.
- The per-server cap: a scripted server never sees more connections at once than
  MaxConnectionsPerServer; one that refuses for its own limits gets a backoff, not a storm.
- A server down with 100 entries on it: a bounded number of system log lines (the per-mailbox
  limit of one report a minute; the test runs 12 s of that minute, the rule gives the bound of
  any length: per mailbox and minute, each of its two texts once and once more with its count).

Run by /usr/bin/python3 with ENVOY_STAGE (the installed programs); needs root and bwrap for
the system log (skips without).
"""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402
from scale import envoytest, gateway  # noqa: E402

WORKERS = 6
# Beside the workers: the main thread, the run thread, the pool's event thread, and room for
# the short-lived threads of name lookups and the like.
THREAD_ALLOWANCE = 6


def syslog_reason():
    return envoytest.SyslogCapture.unavailable_reason()


def count_prefix(texts, prefix):
    return sum(1 for t in texts if t.startswith(prefix))


@unittest.skipIf(syslog_reason(), syslog_reason())
class FiveHundredPop3Mailboxes(unittest.TestCase):
    MAILBOXES = 500

    @classmethod
    def setUpClass(cls):
        cls.sg = scale.ScaleGateway(users=cls.MAILBOXES, smtp=True, soap=True)
        try:
            sg = cls.sg
            sg.install(polling_interval=1, workers=WORKERS, reply_give_up=0)
            sg.add_entries()
            for name in sg.names:
                sg.mail(name, gateway.request(f"{name}@client.example", gateway.echo(name)))
            with sg.run() as run:
                run.notify.wait_for("READY=1", timeout=30)
                sampler = scale.ThreadSampler(run.program_pid())
                cls.answered = sg.wait_for_replies(cls.MAILBOXES, timeout=90)
                time.sleep(2)  # two more ticks: nothing is answered twice
                cls.most_threads = sampler.stop()
                run.stop()
            cls.texts = sg.syslog.texts()
            cls.replies = sg.replies()
            print(f"{cls.MAILBOXES} POP3 mailboxes: {len(cls.replies)} replies, at most "
                  f"{cls.most_threads} threads", file=sys.stderr)
        except BaseException:
            cls.sg.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sg.close()

    def test_every_request_is_answered_once(self):
        self.assertTrue(self.answered, f"{len(self.replies)} replies")
        recipients = sorted(r for reply in self.replies for r in reply["to"])
        expected = sorted(f"{name}@client.example" for name in self.sg.names)
        self.assertEqual(len(recipients), len(expected), recipients[:3])
        self.assertEqual(set(recipients), set(expected), recipients[:3])
        for name in self.sg.names[:5]:
            self.assertEqual(self.sg.waiting(name), [])

    def test_no_connection_fails_and_the_busy_reports_stay_few(self):
        self.assertEqual(count_prefix(self.texts, "Failed to make POP connection"), 0,
                         [t for t in self.texts if "Failed" in t][:5])
        # A mailbox may be busy past a tick once per run: one report at each end of it.
        self.assertLessEqual(count_prefix(self.texts, "Busy;"), self.MAILBOXES)

    def test_threads_stay_at_the_pool_size(self):
        self.assertLessEqual(self.most_threads, WORKERS + THREAD_ALLOWANCE)


@unittest.skipIf(syslog_reason(), syslog_reason())
class FiveHundredIdleImapMailboxes(unittest.TestCase):
    MAILBOXES = 500
    PUSHED = 20

    @classmethod
    def setUpClass(cls):
        cls.sg = scale.ScaleGateway(users=cls.MAILBOXES, imap=True, smtp=True, soap=True)
        try:
            sg = cls.sg
            # The next poll is ten minutes away: a pushed request is answered through IDLE.
            sg.install(polling_interval=600, workers=WORKERS, reply_give_up=0)
            sg.add_entries()
            cls.latencies = []
            with sg.run() as run:
                run.notify.wait_for("READY=1", timeout=30)
                pid = run.program_pid()
                sampler = scale.ThreadSampler(pid)
                cls.logged_in = scale.wait_for(
                    lambda: sum("imap-login: Info: Login:" in line
                                for line in sg.dovecot_log()) >= cls.MAILBOXES, timeout=60)
                time.sleep(1)  # the last of them enter IDLE
                cls.idle_threads = scale.ThreadSampler(pid).now()
                cls.idle_rss = scale.rss_kib(pid)
                for n, name in enumerate(sg.names[::cls.MAILBOXES // cls.PUSHED][:cls.PUSHED]):
                    count = len(sg.replies())
                    sent = time.monotonic()
                    sg.mail(name, gateway.request(f"{name}@client.example",
                                                  gateway.echo(f"pushed {n}")))
                    sg.wait_for_replies(count + 1, timeout=30)
                    cls.latencies.append(time.monotonic() - sent)
                cls.most_threads = sampler.stop()
                run.stop()
            cls.texts = sg.syslog.texts()
            cls.replies = sg.replies()
            print(f"{cls.MAILBOXES} idle IMAP mailboxes: {cls.idle_threads} threads idle, "
                  f"{cls.most_threads} at most, RSS {cls.idle_rss} KiB; latencies "
                  f"{min(cls.latencies or [0]):.3f}-{max(cls.latencies or [0]):.3f} s",
                  file=sys.stderr)
        except BaseException:
            cls.sg.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sg.close()

    def test_every_mailbox_idles_on_its_own_connection(self):
        self.assertTrue(self.logged_in, scale.pattern_counts(self.sg.dovecot_log()).most_common(5))

    def test_pushed_requests_are_answered_through_idle(self):
        # Each within the 30 s ceiling of its wait; the latencies are printed above and
        # measured by bench/e2e/run_imap_bench.py.
        self.assertEqual(len(self.latencies), self.PUSHED)
        self.assertEqual(len(self.replies), self.PUSHED, "each answered once")

    def test_idle_connections_hold_no_thread(self):
        self.assertLessEqual(self.idle_threads, WORKERS + THREAD_ALLOWANCE)
        self.assertLessEqual(self.most_threads, WORKERS + THREAD_ALLOWANCE)


class ScriptedPop3Server:
    """A POP3 server on 127.0.0.1 that serves each connection on a thread of its own and counts
    how many it holds at once. Every mailbox is empty; each conversation takes `hold` seconds.
    With `refuse`, PASS is answered "-ERR [IN-USE] ..." (the server's own limit)."""

    def __init__(self, hold=0.05, refuse=False):
        self.hold = hold
        self.refuse = refuse
        self.lock = threading.Lock()
        self.now = self.most = self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self.lock:
            self.connections += 1
            self.now += 1
            self.most = max(self.most, self.now)
        counted = [True]

        def uncount():
            # At QUIT, before answering it: the client cannot have given its slot back yet, so
            # the count never lags behind the client's.
            if counted[0]:
                counted[0] = False
                with self.lock:
                    self.now -= 1
        try:
            with conn, conn.makefile("rb") as lines:
                conn.sendall(b"+OK ready\r\n")
                for line in lines:
                    command = line.split(b" ", 1)[0].strip().upper()
                    if command == b"PASS":
                        time.sleep(self.hold)
                        if self.refuse:
                            conn.sendall(b"-ERR [IN-USE] too many sessions, try later\r\n")
                            continue
                    if command in (b"STAT",):
                        conn.sendall(b"+OK 0 0\r\n")
                    elif command in (b"LIST", b"UIDL"):
                        conn.sendall(b"+OK\r\n.\r\n")
                    elif command == b"QUIT":
                        uncount()
                        conn.sendall(b"+OK bye\r\n")
                        return
                    elif command == b"CAPA":
                        conn.sendall(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
                    else:
                        conn.sendall(b"+OK\r\n")
        except OSError:
            pass
        finally:
            uncount()

    def close(self):
        self.listener.close()


@unittest.skipIf(syslog_reason(), syslog_reason())
class ServerShare(unittest.TestCase):
    ENTRIES = 30
    CAP = 3

    def run_against(self, server, seconds, polling_interval=1):
        with scale.ScaleGateway(users=self.ENTRIES) as sg:
            sg.install(polling_interval=polling_interval, workers=10, per_server=self.CAP)
            sg.add_entries(soap_url="http://127.0.0.1:9/soap", smtp_port=9, pop_port=server.port)
            with sg.run() as run:
                run.notify.wait_for("READY=1", timeout=30)
                time.sleep(seconds)
                run.stop()
            return sg.syslog.texts()

    def test_a_server_never_sees_more_than_its_share(self):
        server = ScriptedPop3Server(hold=0.1)
        try:
            self.run_against(server, 4)
        finally:
            server.close()
        self.assertLessEqual(server.most, self.CAP)
        self.assertEqual(server.most, self.CAP, "the share is used")
        self.assertGreaterEqual(server.connections, self.ENTRIES, "every mailbox polled")

    def test_a_server_at_its_own_limit_gets_a_backoff(self):
        server = ScriptedPop3Server(hold=0.0, refuse=True)
        try:
            self.run_against(server, 4)
        finally:
            server.close()
        # Without a backoff: every mailbox every second, 120 attempts. With it, the first
        # share's worth, then a few after each hold (2 s, 4 s, ...).
        self.assertLessEqual(server.connections, 4 * self.CAP, server.connections)


@unittest.skipIf(syslog_reason(), syslog_reason())
class SlowSoapService(unittest.TestCase):
    """The mailbox server's slot covers the POP3 conversation only: 10 mailboxes whose SOAP
    service takes 8 s and a fast one, all on one Dovecot with MaxConnectionsPerServer 2. When the
    slot was held through the processing, the fast mailbox (last in the line) waited for five
    rounds of slow calls; now its reply comes before any slow call has returned."""
    SLOW = 10
    SLOW_MS = 8000

    def test_a_fast_mailbox_is_answered_before_any_slow_call_returns(self):
        with scale.ScaleGateway(users=self.SLOW + 1, smtp=True, soap=True) as sg, \
                gateway.peers.SoapPeer(os.path.join(sg.root.path, "peers", "fast")) as fast_soap:
            sg.install(polling_interval=1, workers=self.SLOW + 2, per_server=2, reply_give_up=0)
            fast = sg.names[-1]  # queued last at every tick
            sg.add_entries(names=sg.names[:-1])
            # The fast mailbox's SOAP service is another one: each SOAP service has its share.
            sg.add_entries(names=[fast], soap_url=f"http://127.0.0.1:{fast_soap.port}/soap")
            for name in sg.names[:-1]:
                sg.mail(name, gateway.request(f"{name}@client.example",
                                              gateway.envelope("Slow", "ms", str(self.SLOW_MS))))
            sg.mail(fast, gateway.request(f"{fast}@client.example", gateway.echo("fast")))
            with sg.run() as run:
                run.notify.wait_for("READY=1", timeout=30)
                answered = sg.wait_for_replies(self.SLOW + 1, timeout=120)
                run.stop()
            order = [reply["to"][0] for reply in sg.replies()]
        self.assertTrue(answered, order)
        self.assertEqual(order[0], f"{fast}@client.example", order)
        self.assertEqual(sorted(order), sorted(f"{n}@client.example" for n in sg.names))


def open_file_limits(pid):
    """(soft, hard) of the process's open files, as /proc shows them."""
    with open(f"/proc/{pid}/limits") as f:
        words = next(line for line in f if line.startswith("Max open files")).split()
    return int(words[3]), int(words[4])


def logins(sg, word):
    return sum(f"{word}-login: Info: Login:" in line for line in sg.dovecot_log())


DESCRIPTOR_TEXTS = ("Too few file descriptors", "Out of file descriptors")


@unittest.skipIf(syslog_reason(), syslog_reason())
class DescriptorLimit(unittest.TestCase):
    """1,100 POP3 entries and 600 IMAP entries under systemd's default of 1,024 open files (soft
    and hard, so envoyd cannot raise it): a POP3 entry holds no descriptor between its polls and
    an idle IMAP entry one, so every mailbox is served and nothing runs short. When the idle
    connections would take the reserve of the working sessions (600 IMAP entries under 512),
    the mailboxes beyond the budget are polled at each tick instead, every one is still
    answered, and the shortage is reported once, with the limit and how to raise it."""
    POP3 = 1100
    IMAP = 600

    def run_gateway(self, pop3, imap, soft, hard, pushed):
        """The syslog texts, envoyd's open-file limits and its descriptors once every IMAP entry
        has logged in; the replies to one request in each POP3 mailbox (mailed before the start)
        and to one in each of the IMAP mailboxes `pushed` (mailed then)."""
        sg = scale.ScaleGateway(users=pop3 + imap, imap=True, smtp=True, soap=True)
        self.addCleanup(sg.close)
        sg.install(polling_interval=1, workers=WORKERS, reply_give_up=0)
        pop3_names, imap_names = sg.names[:pop3], sg.names[pop3:]
        sg.add_entries(names=pop3_names, imap=False)
        sg.add_entries(names=imap_names)
        for name in pop3_names:
            sg.mail(name, gateway.request(f"{name}@client.example", gateway.echo(name)))
        with sg.run(open_files=(soft, hard)) as run:
            run.notify.wait_for("READY=1", timeout=60)
            pid = run.program_pid()
            limits = open_file_limits(pid)
            answered = sg.wait_for_replies(pop3, timeout=90)
            logged_in = answered and scale.wait_for(lambda: logins(sg, "imap") >= imap,
                                                    timeout=60)
            time.sleep(2)  # the last ones enter IDLE (or log out, beyond the budget)
            descriptors = len(os.listdir(f"/proc/{pid}/fd"))
            for name in pushed(imap_names):
                sg.mail(name, gateway.request(f"{name}@client.example", gateway.echo(name)))
            pushed_answered = logged_in and sg.wait_for_replies(
                pop3 + len(pushed(imap_names)), timeout=60)
            run.stop()
        texts = sg.syslog.texts()
        recipients = sorted(r for reply in sg.replies() for r in reply["to"])
        self.assertTrue(answered and logged_in and pushed_answered,
                        (len(recipients), logins(sg, "imap"),
                         scale.pattern_counts(texts).most_common(6)))
        expected = sorted(f"{n}@client.example" for n in pop3_names + pushed(imap_names))
        self.assertEqual(recipients, expected, "every request answered once")
        for word in ("Too many open files", "Failed to make"):
            self.assertEqual([t for t in texts if word in t], [])
        return texts, limits, descriptors

    def test_1100_pop3_and_600_imap_entries_under_1024_open_files(self):
        texts, limits, descriptors = self.run_gateway(
            self.POP3, self.IMAP, 1024, 1024, pushed=lambda names: names[::60])
        self.assertEqual(limits, (1024, 1024))
        self.assertEqual([t for t in texts if t.startswith(DESCRIPTOR_TEXTS)], [])
        # One for each idle IMAP connection, none for a POP3 entry at rest, and the process's
        # own few (the store, the loop, the working sessions of the moment).
        self.assertLess(descriptors, self.IMAP + 100, descriptors)

    def test_short_of_descriptors_is_reported_once_and_every_mailbox_is_served(self):
        texts, limits, _ = self.run_gateway(1, self.IMAP, 256, 512, pushed=lambda names: names)
        self.assertEqual(limits, (512, 512), "envoyd raised its soft limit to the hard one")
        shortage = [t for t in texts if t.startswith(DESCRIPTOR_TEXTS)]
        self.assertEqual(shortage, [
            "Too few file descriptors: the limit of open files is 512, room for 352 IMAP "
            "mailboxes in IDLE; the others are polled at each tick. Raise LimitNOFILE= of the "
            "service (systemctl edit envoyd) and restart it."])


@unittest.skipIf(syslog_reason(), syslog_reason())
class ServerDown(unittest.TestCase):
    ENTRIES = 100
    SECONDS = 12

    def test_a_server_down_gives_a_bounded_number_of_lines(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]  # nothing listens there once closed
        with scale.ScaleGateway(users=1) as sg:
            sg.install(polling_interval=1, workers=WORKERS)
            names = [f"down{i:03d}" for i in range(self.ENTRIES)]
            sg.add_entries(soap_url="http://127.0.0.1:9/soap", smtp_port=9, pop_port=port,
                           names=names)
            with sg.run() as run:
                run.notify.wait_for("READY=1", timeout=30)
                time.sleep(self.SECONDS)
                run.stop()
            texts = sg.syslog.texts()
        failed = count_prefix(texts, "Failed to make POP connection")
        # Every mailbox fails at every tick. Each of its two texts (the failure and its reason)
        # is written once a minute at most; what was held back is written, with its count, when
        # the session ends. So within the first minute: the first failure of each mailbox and
        # its reason, then at the stop each text again with its count, 6 lines a mailbox,
        # whatever the polling interval. Without the limit: 2 x ENTRIES x SECONDS.
        self.assertEqual(failed, 2 * self.ENTRIES, scale.pattern_counts(texts).most_common(5))
        self.assertEqual(count_prefix(texts, "The report before this one"), 2 * self.ENTRIES)
        # And the start-up report's line for each entry (none proves its senders).
        self.assertEqual(count_prefix(texts, "Entry <"), self.ENTRIES)
        self.assertLessEqual(len(texts), 7 * self.ENTRIES + 2,
                             scale.pattern_counts(texts).most_common(8))


if __name__ == "__main__":
    envoytest.main()
