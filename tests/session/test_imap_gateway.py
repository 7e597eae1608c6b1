"""The gateway over IMAP from end to end: envoyd, registered with -Install and started under the
stand-in service manager, takes requests from real Dovecot IMAP folders (plain, imaps:// and
imap+starttls:// with a test CA that "TlsCaFile" makes trusted), stays in IDLE and answers
requests that arrive while it runs within a second, with PollingInterval 600; it serves a folder
of 20,000 waiting requests; and scripted IMAP servers that send without end, drop the connection
or say BYE at once cost a bounded memory, one report each and reconnections that back off.
Syslog is captured in a private mount namespace (needs root and bwrap)."""

import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
import hostile_peers  # noqa: E402
from gateway import echo, request  # noqa: E402
from test_gateway import body_text, echo_response, parse, records  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
from test_hostile_peers import under_sanitizer  # noqa: E402
import peers  # noqa: E402
import test_ca  # noqa: E402

SKIP = envoytest.SyslogCapture.unavailable_reason()

for variable in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
    os.environ.pop(variable, None)


def add_folder(peer, user, folder):
    """A Maildir++ folder of `user` (".Requests"); returns its path."""
    path = peer.maildir(user) / f".{folder}"
    for sub in ("", "new", "cur", "tmp"):
        (path / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(path / sub, 0o777)
    return path


class HangingService:
    """An HTTP server that takes connections and never answers: a request stays in hand."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()


class ImapRun(gateway.SharedGateway):
    @classmethod
    def start_gateway_peers(cls, users, tls=None):
        gw = cls.gw
        gw.users = dict(users)
        peer_dir = os.path.join(gw.root.path, "peers")
        gw.dovecot = peers.DovecotPeer(os.path.join(peer_dir, "dovecot"), gw.users, tls=tls,
                                       imap=True).start()
        gw.smtp = peers.SmtpPeer(os.path.join(peer_dir, "smtp")).start()
        gw.soap = peers.SoapPeer(os.path.join(peer_dir, "soap")).start()

    def replies_to(self, address):
        return [r for r in self.gw.replies() if r["to"] == [address]]

    def assert_echoed(self, reply, text):
        message = parse(reply)
        self.assertEqual(body_text(message), echo_response(text))


@unittest.skipIf(SKIP, SKIP)
class ImapGatewayTest(ImapRun, unittest.TestCase):
    """One envoyd run over plain IMAP folders: mail waiting at the start, mail that arrives
    while envoyd idles, a named folder, a wrong password, a folder that does not exist."""

    USERS = {"alice": "alice-secret-pw", "bob": "bob-secret-pw", "carol": "carol-secret-pw",
             "dave": "dave-secret-pw", "erin": "erin-secret-pw"}
    SIZE_LIMIT = 8192

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        cls.start_gateway_peers(cls.USERS)
        gw.install(polling_interval=600, reply_give_up=0)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MaxRequestSize", "dword", str(cls.SIZE_LIMIT))
        port = gw.dovecot.imap_port()
        gw.add_entry("erin", "erin", pop_host="imap://127.0.0.1", pop_port=port)
        gw.add_entry("alice", "alice", pop_host="imap://127.0.0.1", pop_port=port)
        gw.add_entry("bob", "bob", pop_host="imap://127.0.0.1", pop_port=port,
                     password="wrong-secret-pw")
        gw.add_entry("carol", "carol", pop_host="imap://127.0.0.1/Nowhere", pop_port=port)
        # The port after the host, the folder after it; the port field left empty.
        gw.add_entry("dave", "dave", pop_host=f"imap://127.0.0.1:{port}/Requests", pop_port="")
        gw.entries["dave"][1] = ""
        gw.envoyreg("set", gateway.MAPPINGS_KEY, "dave", "sz", ";".join(gw.entries["dave"]))
        cls.requests_folder = add_folder(gw.dovecot, "dave", "Requests")
        for n in range(3):
            gw.mail("alice", request(f"waiting{n}@client.example", echo(f"waiting {n}")))
        peers.add_maildir_message(cls.requests_folder, request("folder@client.example",
                                                               echo("in a folder")))
        gw.mail("erin", request("big@client.example", echo("x" * (2 * cls.SIZE_LIMIT))))
        gw.mail("erin", request("small@client.example", echo("small")))
        cls.latencies = []
        with gw.run() as run:
            cls.started = gw.syslog.wait_for("Service started", timeout=30)
            gw.wait_for_replies(6, timeout=30)
            cls.at_start = len(gw.replies())
            time.sleep(0.5)  # in IDLE by now
            for n in range(3):
                count = len(gw.replies())
                sent = time.monotonic()
                gw.mail("alice", request(f"pushed{n}@client.example", echo(f"pushed {n}")))
                gw.wait_for_replies(count + 1, timeout=30)
                cls.latencies.append(time.monotonic() - sent)
            time.sleep(1)  # nothing more comes
            cls.exit_status = run.stop()
        gw.syslog.wait_for("Service stopped", timeout=30)
        cls.syslog_texts = gw.syslog.texts()

    def test_waiting_requests_are_answered_at_the_start(self):
        self.assertTrue(self.started)
        self.assertEqual(self.at_start, 6, self.syslog_texts)
        for n in range(3):
            replies = self.replies_to(f"waiting{n}@client.example")
            self.assertEqual(len(replies), 1)
            self.assert_echoed(replies[0], f"waiting {n}")
        self.assertEqual(len(self.replies_to("folder@client.example")), 1)
        self.assertEqual(self.gw.waiting("alice"), [])
        self.assertEqual(sorted(p.name for sub in ("new", "cur")
                                for p in (self.requests_folder / sub).iterdir()), [])

    def test_requests_arriving_in_idle_are_answered_through_it(self):
        # The next poll is ten minutes away, the wait for each reply 30 s at most: each came
        # through IDLE. The latencies are bench/e2e/run_imap_bench.py's figure.
        self.assertEqual(len(self.latencies), 3)
        for n in range(3):
            self.assertEqual(len(self.replies_to(f"pushed{n}@client.example")), 1)
        shown = ", ".join(f"{t:.3f}" for t in self.latencies)
        sys.stderr.write(f"  answered through IDLE after {shown} s\n")
        log = self.gw.transaction_log("alice")
        self.assertEqual(len(records(log)), 6)
        self.assertEqual(len(self.gw.replies()), 9, "each request answered once")

    def test_a_request_above_the_size_limit_is_answered_from_its_header(self):
        [big] = self.replies_to("big@client.example")
        self.assertIn("ERROR: REQUEST MESSAGE TOO LARGE", body_text(parse(big)))
        [small] = self.replies_to("small@client.example")
        self.assert_echoed(small, "small")
        self.assertEqual(self.gw.waiting("erin"), [], "both are deleted")
        log = self.gw.transaction_log("erin")
        self.assertIn(f" BYTES, LIMIT {self.SIZE_LIMIT})".encode(), log)

    def test_rejections_are_reported_with_mailbox_and_server(self):
        self.assertIn("Error: login rejected for mailbox <bob> at server <127.0.0.1>.",
                      self.syslog_texts)
        self.assertIn("Error: folder <Nowhere> cannot be selected for mailbox <carol> at server "
                      "<127.0.0.1>.", self.syslog_texts)
        for text in self.syslog_texts:
            for secret in list(self.USERS.values()) + ["wrong-secret-pw"]:
                self.assertNotIn(secret, text)
        self.assertFalse([t for t in self.syslog_texts if t.startswith("Busy;")])
        self.assertEqual(self.exit_status, 0)


@unittest.skipIf(SKIP, SKIP)
class ImapTlsGatewayTest(ImapRun, unittest.TestCase):
    """imaps:// and imap+starttls:// with the test CA; the mail of both is answered."""

    USERS = {"erin": "erin-secret-pw", "frank": "frank-secret-pw"}

    @classmethod
    def _set_up(cls):
        scratch = tempfile.mkdtemp(prefix="envoy-imap-certs-")
        os.chmod(scratch, 0o755)
        cls.certs = test_ca.make_all(os.path.join(scratch, "certs"))
        gw = cls.gw
        cls.start_gateway_peers(cls.USERS, tls=f"{cls.certs}/good.pem:{cls.certs}/good.key")
        gw.install(polling_interval=600, reply_give_up=0, tls_ca_file=f"{cls.certs}/ca.pem")
        gw.add_entry("erin", "erin", pop_host="imaps://127.0.0.1",
                     pop_port=gw.dovecot.imaps_port())
        gw.add_entry("frank", "frank", pop_host="imap+starttls://127.0.0.1",
                     pop_port=gw.dovecot.imap_port())
        gw.mail("erin", request("erin@client.example", echo("over imaps")))
        gw.mail("frank", request("frank@client.example", echo("after STARTTLS")))
        with gw.run() as run:
            gw.syslog.wait_for("Service started", timeout=30)
            gw.wait_for_replies(2, timeout=30)
            time.sleep(0.3)
            count = len(gw.replies())
            gw.mail("erin", request("erin2@client.example", echo("pushed over TLS")))
            gw.wait_for_replies(count + 1, timeout=20)
            cls.exit_status = run.stop()
        gw.syslog.wait_for("Service stopped", timeout=30)
        cls.syslog_texts = gw.syslog.texts()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(os.path.dirname(str(cls.certs)), ignore_errors=True)

    def test_requests_are_answered_over_tls(self):
        for sender, text in [("erin@client.example", "over imaps"),
                             ("frank@client.example", "after STARTTLS"),
                             ("erin2@client.example", "pushed over TLS")]:
            replies = self.replies_to(sender)
            self.assertEqual(len(replies), 1, self.syslog_texts)
            self.assert_echoed(replies[0], text)
        self.assertFalse([t for t in self.syslog_texts if "TLS handshake" in t])
        self.assertEqual(self.exit_status, 0)


@unittest.skipIf(SKIP, SKIP)
class ImapRestartTest(ImapRun, unittest.TestCase):
    """Requests taken into the spool and expunged on the server, then envoyd stops while the
    SOAP service holds the first: the next start answers each of them once, from the spool."""

    USERS = {"gina": "gina-secret-pw"}

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        cls.start_gateway_peers(cls.USERS)
        gw.install(polling_interval=600, reply_give_up=0)
        cls.hanging = HangingService()
        gw.add_entry("gina", "gina", pop_host="imap://127.0.0.1",
                     pop_port=gw.dovecot.imap_port(),
                     soap_url=f"http://127.0.0.1:{cls.hanging.port}/soap")
        for n in range(3):
            gw.mail("gina", request(f"spooled{n}@client.example", echo(f"spooled {n}")))
        with gw.run() as run:
            gw.syslog.wait_for("Service started", timeout=30)
            deadline = time.monotonic() + 20
            while (gw.waiting("gina") or not cls.hanging.accepted) and time.monotonic() < deadline:
                time.sleep(0.05)
            cls.expunged_first = gw.waiting("gina") == []
            run.stop()
        cls.replies_first = len(gw.replies())
        gw.add_entry("gina", "gina", pop_host="imap://127.0.0.1",
                     pop_port=gw.dovecot.imap_port())
        with gw.run(syslog=False) as run:
            gw.wait_for_replies(3, timeout=30)
            time.sleep(1)
            run.stop()
        cls.hanging.close()

    def test_each_spooled_request_is_answered_once_after_the_restart(self):
        self.assertTrue(self.expunged_first)
        self.assertEqual(self.replies_first, 0)
        for n in range(3):
            replies = self.replies_to(f"spooled{n}@client.example")
            self.assertEqual(len(replies), 1)
            self.assert_echoed(replies[0], f"spooled {n}")
        self.assertEqual(len(self.gw.replies()), 3)


def e2e_sinks(build_dir):
    """The fast SOAP endpoint and SMTP sink of the benchmarks, started; None when not built."""
    program = os.path.join(build_dir, "bench", "e2e", "e2e_sinks")
    if not build_dir or not os.access(program, os.X_OK):
        return None
    sys.path.insert(0, os.path.join(os.environ["ENVOY_SOURCE_DIR"], "bench", "e2e"))
    from run_e2e_bench import Sinks
    return Sinks(program)


@unittest.skipIf(SKIP, SKIP)
class ImapManyWaitingTest(ImapRun, unittest.TestCase):
    """20,000 requests wait in one Dovecot folder: more UIDs than one reply line can hold (about
    10,900), so the answer to UID SEARCH is read whole. Every request is answered once, through
    the fast sinks of the benchmarks, at a rate and a peak memory that the output shows."""

    COUNT = 20000

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        cls.sinks = e2e_sinks(gw.build_dir)
        if cls.sinks is None:
            raise unittest.SkipTest("bench/e2e/e2e_sinks is not built")
        cls.closing.append(cls.sinks.close)
        gw.users = {"many": "many-secret-pw"}
        gw.dovecot = peers.DovecotPeer(os.path.join(gw.root.path, "peers", "dovecot"), gw.users,
                                       imap=True).start()
        gw.install(polling_interval=600, reply_give_up=0)
        gw.add_entry("many", "many", pop_host="imap://127.0.0.1", pop_port=gw.dovecot.imap_port(),
                     soap_url=f"http://127.0.0.1:{cls.sinks.http_port}/soap",
                     smtp_port=cls.sinks.smtp_port, log=False)
        for n in range(cls.COUNT):
            gw.mail("many", request(f"c{n}@client.example", echo(f"many {n}")))
        with gw.run() as run:
            ready = run.notify.wait_for("READY=1", timeout=20)
            cls.took = cls.sinks.wait_for(cls.COUNT, timeout=240) - ready
            pid = run.program_pid()
            cls.rss_kib = gateway.peak_rss_kib(pid)
            cls.sanitized = under_sanitizer(pid)
            time.sleep(0.5)
            cls.waiting = gw.waiting("many")
            cls.exit_status = run.stop()
        gw.syslog.wait_for("Service stopped", timeout=30)
        cls.syslog_texts = gw.syslog.texts()
        sys.stderr.write(f"  {cls.COUNT} waiting requests in {cls.took:.1f} s "
                         f"({cls.COUNT / cls.took:.0f}/s), peak RSS {cls.rss_kib / 1024:.1f} MiB\n")

    def test_every_waiting_request_is_answered(self):
        self.assertEqual(self.sinks.delivered, self.COUNT)
        self.assertEqual(self.waiting, [])
        self.assertFalse([t for t in self.syslog_texts if t.startswith("Error")],
                         self.syslog_texts)
        if not self.sanitized:
            self.assertLess(self.rss_kib, 128 * 1024)
        self.assertEqual(self.exit_status, 0)


# ---- scripted IMAP servers for what Dovecot will not do ----
def imap_script(after_login=None, select=None, idle=None):
    """An IMAP server with an empty INBOX that offers IDLE; `after_login`, `select` and `idle`
    (each a function of the link) take over at that point, after the login's OK, in place of
    the SELECT's answer, and after IDLE's go-ahead."""
    def script(link):
        link.send("* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] scripted IMAP ready\r\n")
        while True:
            line = link.read_line()
            if line is None:
                return
            tag, _, command = line.partition(" ")
            verb = command.split(" ", 1)[0].upper()
            if verb == "LOGIN":
                link.send(f"{tag} OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] in\r\n")
                if after_login:
                    return after_login(link)
            elif verb == "SELECT":
                if select:
                    return select(link)
                link.send(f"* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK selected\r\n")
            elif command.upper() == "UID SEARCH ALL":
                link.send(f"* SEARCH\r\n{tag} OK\r\n")
            elif verb == "IDLE":
                link.send("+ idling\r\n")
                if idle:
                    return idle(link)
                if link.read_line(timeout=3600) is None:
                    return
                link.send(f"{tag} OK idle done\r\n")
            elif verb == "LOGOUT":
                link.send(f"* BYE\r\n{tag} OK\r\n")
                return
            else:
                link.send(f"{tag} OK\r\n")
    return script


def literal_chain(link):
    """One untagged response without end: 1-byte literals with 60 KB lines between them."""
    link.send("* 1 FETCH (X {1}\r\nx")
    chunk = (b" " + b"p" * 60000 + b" {1}\r\nx") * 16
    while True:
        link.send(chunk)


def exists_flood(link):
    """The count the client knows already, again and again."""
    chunk = b"* 0 EXISTS\r\n" * 10000
    while True:
        link.send(chunk)


def bye(link):
    link.send("* BYE going away\r\n")


def drop(link):
    link.conn.shutdown(socket.SHUT_RDWR)


@unittest.skipIf(SKIP, SKIP)
class ImapHostileServerTest(ImapRun, unittest.TestCase):
    """Five scripted IMAP servers at once, PollingInterval 600, for 8 s: an endless response of
    literals in SELECT and in IDLE, a drop in IDLE, a BYE right after the login, a flood of
    EXISTS that announce nothing new. Each conversation is cut or ends, each server sees about
    four connections (after 1, 2 and 4 s), each mailbox's reports come once, and envoyd's
    memory and CPU stay small."""

    RUN_SECONDS = 8
    CASES = {
        "chainselect": dict(select=literal_chain),
        "chainidle": dict(idle=literal_chain),
        "dropidle": dict(idle=drop),
        "byelogin": dict(after_login=bye),
        "flood": dict(idle=exists_flood),
    }

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        cls.start_gateway_peers({})
        gw.install(polling_interval=600, reply_give_up=0)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MaxRequestSize", "dword", "8192")
        cls.peers = {}
        for name, behaviour in cls.CASES.items():
            peer = hostile_peers.ScriptedPeer(imap_script(**behaviour))
            cls.peers[name] = peer
            cls.closing.append(peer.close)
            gw.add_entry(name, name, password="any-secret-pw", pop_host="imap://127.0.0.1",
                         pop_port=peer.port)
        with gw.run() as run:
            gw.syslog.wait_for("Service started", timeout=30)
            time.sleep(cls.RUN_SECONDS)
            pid = run.program_pid()
            cls.sanitized = under_sanitizer(pid)
            cls.rss_kib = gateway.peak_rss_kib(pid)
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            cls.cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            cls.texts_running = gw.syslog.texts()
            cls.connections = {name: peer.connections for name, peer in cls.peers.items()}
            cls.exit_status = run.stop()
        gw.syslog.wait_for("Service stopped", timeout=30)
        cls.texts = gw.syslog.texts()
        sys.stderr.write(f"  peak RSS {cls.rss_kib / 1024:.1f} MiB, CPU {cls.cpu:.2f} s, "
                         f"connections {cls.connections}\n")

    def reports_of(self, name, texts):
        return [t for t in texts if f"<{name}>" in t]

    def test_each_server_is_retried_with_growing_waits(self):
        for name, count in self.connections.items():
            with self.subTest(server=name):
                self.assertGreaterEqual(count, 3)
                self.assertLessEqual(count, 5)

    def test_each_report_is_made_once(self):
        too_long = "Error: over-long reply for mailbox <{0}> from server <127.0.0.1>; the " \
                   "conversation was ended."
        failed = "Failed to make IMAP connection for mailbox <{0}> on server <127.0.0.1>."
        lost = "The IMAP connection of mailbox <{0}> to server <127.0.0.1> was lost; " \
               "reconnecting."
        expected = {
            "chainselect": [too_long, failed],
            "chainidle": [too_long, lost],
            "dropidle": [lost],
            "byelogin": ["Error: server <127.0.0.1> ended the session of mailbox <{0}>.", failed],
            "flood": ["Error: endless responses that announce nothing new for mailbox <{0}> from "
                      "server <127.0.0.1>; the conversation was ended.", lost],
        }
        for name, texts in expected.items():
            with self.subTest(server=name):
                self.assertEqual(self.reports_of(name, self.texts_running),
                                 [envoytest.UNPROVEN_SENDERS.format(name)] +
                                 [t.format(name) for t in texts])
        # At the stop, what was counted is told.
        count = re.compile(r"The report before this one, for mailbox <byelogin>, came (\d+) "
                           r"more times in the last \d+ seconds\.")
        counted = [int(m.group(1)) for t in self.texts if (m := count.fullmatch(t))]
        self.assertEqual(sum(counted), self.connections["byelogin"] - 1, self.texts)
        for text in self.texts:
            self.assertNotIn("any-secret-pw", text)

    def test_memory_and_cpu_stay_small(self):
        if not self.sanitized:
            self.assertLess(self.rss_kib, 64 * 1024)
        self.assertLess(self.cpu, self.RUN_SECONDS / 4, "no core busy with the floods")
        self.assertEqual(self.exit_status, 0)


if __name__ == "__main__":
    envoytest.main(verbosity=2)
