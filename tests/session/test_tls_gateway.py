"""The gateway over TLS from end to end: envoyd, registered with -Install and started under the
stand-in service manager, polls Dovecot over pop3s:// and pop3+starttls://, posts to the spyne
service over https:// and mails the replies over smtps:// and smtp+starttls:// to aiosmtpd, all
with certificates of a test CA that only "TlsCaFile" in the settings store makes trusted; then
the same entries without it, where every handshake fails and says why. Syslog is captured in a
private mount namespace (needs root and bwrap)."""

import os
import re
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402
from test_gateway import INTRO, STAMP, body_text, echo_response, lf, parse  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402
import test_ca  # noqa: E402

SKIP = envoytest.SyslogCapture.unavailable_reason()
HANDSHAKE_FAILED = "Error: TLS handshake with server <{}> failed: "
POP_FAILED = "Failed to make POP connection for mailbox <{}> on server <{}>."
REPEATED = r"The report before this one, for mailbox <{}>, came (\d+) more times in the last \d+ seconds\."


def reported(texts, matches, mailbox=r"[^<>]+"):
    """How often a text that `matches` was reported (for `mailbox`, or any), as (fewest, most):
    a session writes each of its texts, its clients' too, at most once a window, and the count
    of those held back right after the text, which is then either a new occurrence (the window
    had passed) or the text written once more as the count's label (the session ended): the log
    alone does not tell which."""
    fewest = most = 0
    for i, t in enumerate(texts):
        if not matches(t):
            continue
        counted = re.fullmatch(REPEATED.format(mailbox), texts[i + 1]) \
            if i + 1 < len(texts) else None
        fewest += int(counted.group(1)) if counted else 1
        most += int(counted.group(1)) + 1 if counted else 1
    return fewest, most


def failed_polls(texts, mailbox, host="127.0.0.1"):
    """The failed POP connections of `mailbox`, as (fewest, most)."""
    text = POP_FAILED.format(mailbox, host)
    return reported(texts, lambda t: t == text, re.escape(mailbox))


# OpenSSL's own variables would let envoyd trust the test CA without "TlsCaFile".
for variable in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
    os.environ.pop(variable, None)

certs = None


def setUpModule():
    global certs
    if SKIP:
        return
    scratch = tempfile.mkdtemp(prefix="envoy-tls-certs-")
    os.chmod(scratch, 0o755)  # Dovecot's login processes read the key as another user
    certs = test_ca.make_all(os.path.join(scratch, "certs"))


def tearDownModule():
    if certs is not None:
        shutil.rmtree(certs.parent, ignore_errors=True)


def good_pair():
    return f"{certs}/good.pem:{certs}/good.key"


class WireTap:
    """A TCP relay on 127.0.0.1 to a local server that keeps, per connection, the bytes the
    client sent: what crossed the wire before (or instead of) TLS."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sent = []  # bytes the client sent, one bytearray per connection
        self.stopping = False
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def connections(self):
        with self.lock:
            return [bytes(b) for b in self.sent]

    def _accept(self):
        while not self.stopping:
            if not select.select([self.listener], [], [], 0.1)[0]:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                self.sent.append(bytearray())
                record = self.sent[-1]
            thread = threading.Thread(target=self._relay, args=(client, record), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _relay(self, client, record):
        try:
            server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
        except OSError:
            client.close()
            return
        other = {client: server, server: client}
        open_ends = [client, server]
        try:
            while open_ends and not self.stopping:
                for end in select.select(open_ends, [], [], 0.1)[0]:
                    data = end.recv(65536)
                    if not data:
                        open_ends.remove(end)
                        other[end].shutdown(socket.SHUT_WR)
                        continue
                    if end is client:
                        with self.lock:
                            record.extend(data)
                    other[end].sendall(data)
        except OSError:
            pass  # one side reset the connection
        finally:
            client.close()
            server.close()

    def close(self):
        self.stopping = True
        for thread in self.threads:
            thread.join()
        self.listener.close()


class TlsRun(gateway.SharedGateway):
    """One envoyd run over peers that speak TLS; the tests look at what came back."""

    @classmethod
    def start_peer(cls, peer):
        cls.closing.append(peer.stop)
        return peer.start()

    @classmethod
    def tap(cls, port):
        tap = WireTap(port)
        cls.closing.append(tap.close)
        return tap

    @classmethod
    def run_envoyd(cls, done, timeout=30):
        """Runs envoyd until done() is true (or `timeout` seconds), then stops it."""
        gw = cls.gw
        with gw.run() as run:
            cls.started = gw.syslog.wait_for("Service started", timeout=30)
            pid = run.program_pid()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cls.cmdline = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                cls.environ = f.read()
            deadline = time.monotonic() + timeout
            while not done() and time.monotonic() < deadline:
                time.sleep(0.05)
            cls.done = done()
            cls.exit_status = run.stop()
            cls.stdout, cls.stderr = run.stdout, run.stderr
        gw.syslog.wait_for("Service stopped", timeout=30)  # the last datagrams may still be queued
        cls.syslog_texts = gw.syslog.texts()

    def assert_ran_and_stopped(self):
        self.assertTrue(self.started)
        self.assertTrue(self.done, self.syslog_texts)
        self.assertEqual(self.exit_status, 0, self.stderr)
        self.assertEqual(self.syslog_texts[-1], "Service stopped")

    def assert_secrets_nowhere(self, secrets, wire=()):
        places = {"syslog": "\n".join(self.syslog_texts).encode(),
                  "stdout": (self.stdout or "").encode(), "stderr": (self.stderr or "").encode(),
                  "cmdline": self.cmdline, "environ": self.environ}
        places.update(self.gw.own_files())
        for n, data in enumerate(wire):
            places[f"connection {n} in the clear"] = data
        for secret in secrets:
            for place, data in places.items():
                self.assertNotIn(secret.encode(), data, f"{secret} in {place}")

    def handshake_failures(self, host):
        prefix = HANDSHAKE_FAILED.format(host)
        return [t for t in self.syslog_texts if t.startswith(prefix)]


@unittest.skipIf(SKIP, SKIP)
class TrustedCaTest(TlsRun, unittest.TestCase):
    """"TlsCaFile" names the test CA: requests are answered over every TLS variant; a STARTTLS
    entry whose server offers no STLS fails before its mailbox name or password is sent."""

    USERS = {"s-implicit": "implicit-secret-pw", "t-starttls": "starttls-secret-pw"}
    PLAIN_USERS = {"u-nostls": "nostls-secret-pw"}

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        peer_dir = os.path.join(gw.root.path, "peers")
        pair = good_pair()
        cls.dovecot = cls.start_peer(peers.DovecotPeer(
            os.path.join(peer_dir, "dovecot-tls"), cls.USERS, tls=pair))
        cls.plain_dovecot = cls.start_peer(peers.DovecotPeer(
            os.path.join(peer_dir, "dovecot-plain"), cls.PLAIN_USERS))
        cls.smtps = cls.start_peer(peers.SmtpPeer(os.path.join(peer_dir, "smtps"), tls=pair))
        cls.starttls_smtp = cls.start_peer(peers.SmtpPeer(
            os.path.join(peer_dir, "smtp-starttls"), starttls=pair))
        cls.soap = cls.start_peer(peers.SoapPeer(os.path.join(peer_dir, "soap"), tls=pair))
        # The STARTTLS conversations go through taps: only the words before TLS are readable.
        cls.stls_tap = cls.tap(cls.dovecot.port)
        cls.smtp_tap = cls.tap(cls.starttls_smtp.port)
        cls.nostls_tap = cls.tap(cls.plain_dovecot.port)
        gw.users = {**cls.USERS, **cls.PLAIN_USERS}

        gw.install(polling_interval=1, tls_ca_file=f"{certs}/ca.pem")
        cls.soap_url = f"https://127.0.0.1:{cls.soap.port}/soap"
        gw.add_entry("s-implicit", "s-implicit", pop_host="pop3s://127.0.0.1",
                     pop_port=cls.dovecot.pop3s_port(), soap_url=cls.soap_url,
                     smtp_host="smtps://127.0.0.1", smtp_port=cls.smtps.port)
        gw.add_entry("t-starttls", "t-starttls", pop_host="pop3+starttls://127.0.0.1",
                     pop_port=cls.stls_tap.port, soap_url=cls.soap_url,
                     smtp_host="smtp+starttls://127.0.0.1", smtp_port=cls.smtp_tap.port)
        gw.add_entry("u-nostls", "u-nostls", pop_host="pop3+starttls://localhost",
                     pop_port=cls.nostls_tap.port, soap_url=cls.soap_url,
                     smtp_host="smtps://127.0.0.1", smtp_port=cls.smtps.port)

        cls.body = echo("caf\u00e9 = 1 + 1 \u00fcber TLS")
        for mailbox, sender in [("s-implicit", "implicit@client.example"),
                                ("t-starttls", "starttls@client.example")]:
            cls.dovecot.add_message(mailbox, request(sender, cls.body))
        cls.plain_dovecot.add_message("u-nostls", request("nostls@client.example", cls.body))

        nostls_failed = POP_FAILED.format("u-nostls", "localhost")
        cls.run_envoyd(lambda: len(cls.smtps.messages()) >= 1
                       and len(cls.starttls_smtp.messages()) >= 1
                       and nostls_failed in cls.gw.syslog.texts())

    def test_requests_are_answered_over_tls(self):
        self.assert_ran_and_stopped()
        for sender, smtp, entry in [("implicit@client.example", self.smtps, "s-implicit"),
                                    ("starttls@client.example", self.starttls_smtp, "t-starttls")]:
            with self.subTest(entry):
                replies = smtp.messages()
                self.assertEqual([r["to"] for r in replies], [[sender]])
                reply = parse(replies[0])
                self.assertEqual(reply["From"], "<soap@gateway.example>")
                self.assertEqual(reply["In-Reply-To"], f"<{sender}.request>")
                self.assertEqual(reply["Subject"], f"request of {sender}")
                self.assertEqual(reply["Content-Type"], "TEXT/XML; charset=utf-8")
                self.assertEqual(reply["Content-Transfer-Encoding"], "QUOTED-PRINTABLE")
                self.assertEqual(body_text(reply),
                                 echo_response("caf\u00e9 = 1 + 1 \u00fcber TLS"))
                self.assertEqual(replies[0]["data"].split(b"\r\n")[:2],
                                 [f"To: <{sender}>".encode(), b"From: <soap@gateway.example>"])
                self.assertRegex(self.gw.transaction_log(entry), b"^\\*\r\n\r\n" + STAMP + b" " +
                                 re.escape(f"FROM: <{sender}> TO: <soap@gateway.example> "
                                           f"SERVICE: <{self.soap_url}>\n\n[REQUEST]\n".encode()))
                self.assertEqual(self.dovecot.waiting(entry), [], "the request left the mailbox")

    def test_pop3_logins_were_inside_tls(self):
        with open(os.path.join(self.dovecot.directory, "dovecot.log"), errors="replace") as f:
            logins = [line for line in f if "Login: user=<" in line]
        for user in self.USERS:
            with self.subTest(user):
                mine = [line for line in logins if f"user=<{user}>" in line]
                self.assertTrue(mine, logins)
                self.assertTrue(all(", TLS" in line for line in mine), mine)

    def test_starttls_conversations_say_nothing_before_tls(self):
        pop = self.stls_tap.connections()
        self.assertTrue(pop)
        for sent in pop:
            self.assertTrue(sent.startswith(b"STLS\r\n"), sent[:40])
            self.assertNotIn(b"USER", sent)
        smtp = self.smtp_tap.connections()
        self.assertTrue(smtp)
        for sent in smtp:
            self.assertRegex(sent, rb"^EHLO [^\r\n]*\r\nSTARTTLS\r\n")
            self.assertNotIn(b"MAIL FROM", sent)
            self.assertNotIn(b"soap@gateway.example", sent)

    def test_syslog_has_no_tls_error_for_the_good_servers(self):
        self.assertEqual(self.handshake_failures("127.0.0.1"), [])
        expected = {"Service started", "Service stopped",
                    HANDSHAKE_FAILED.format("localhost") + "the server refused STLS.",
                    POP_FAILED.format("u-nostls", "localhost"),
                    *(envoytest.UNPROVEN_SENDERS.format(name) for name in self.gw.entries)}
        for text in self.syslog_texts:
            # A poll that comes while a slow session still runs skips that mailbox.
            if not re.fullmatch(r"Busy; no connection attempted for mailbox <[^>]+> on POP "
                                r"server <[^>]+>\.", text):
                self.assertIn(text, expected)

    def test_starttls_entry_without_stls_fails_and_keeps_its_secrets(self):
        self.assertIn(HANDSHAKE_FAILED.format("localhost") + "the server refused STLS.",
                      self.syslog_texts)
        self.assertIn(POP_FAILED.format("u-nostls", "localhost"), self.syslog_texts)
        self.assertEqual(len(self.plain_dovecot.waiting("u-nostls")), 1)
        sent = self.nostls_tap.connections()
        self.assertTrue(sent)
        for conversation in sent:
            self.assertEqual(conversation, b"STLS\r\nQUIT\r\n")
        self.assertNotIn(b"nostls@client.example", self.gw.transaction_log("u-nostls") or b"")

    def test_password_appears_nowhere(self):
        wire = (self.stls_tap.connections() + self.smtp_tap.connections() +
                self.nostls_tap.connections())
        self.assert_secrets_nowhere(self.gw.users.values(), wire)


@unittest.skipIf(SKIP, SKIP)
class UntrustedCaTest(TlsRun, unittest.TestCase):
    """The same entries without "TlsCaFile": the test CA is trusted by nobody, so every
    handshake fails and says why. A POP3 handshake that fails leaves the request on the server;
    past plain POP3, an untrusted HTTPS service and SMTP server take their usual failure paths."""

    USERS = {"s-implicit": "implicit-secret-pw", "t-starttls": "starttls-secret-pw"}
    PLAIN_USERS = {"v-https": "https-secret-pw", "w-smtps": "smtps-secret-pw"}

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        peer_dir = os.path.join(gw.root.path, "peers")
        pair = good_pair()
        cls.dovecot = cls.start_peer(peers.DovecotPeer(
            os.path.join(peer_dir, "dovecot-tls"), cls.USERS, tls=pair))
        cls.plain_dovecot = cls.start_peer(peers.DovecotPeer(
            os.path.join(peer_dir, "dovecot-plain"), cls.PLAIN_USERS))
        cls.smtps = cls.start_peer(peers.SmtpPeer(os.path.join(peer_dir, "smtps"), tls=pair))
        cls.plain_smtp = cls.start_peer(peers.SmtpPeer(os.path.join(peer_dir, "smtp-plain")))
        cls.soap = cls.start_peer(peers.SoapPeer(os.path.join(peer_dir, "soap"), tls=pair))
        cls.plain_soap = cls.start_peer(peers.SoapPeer(os.path.join(peer_dir, "soap-plain")))
        cls.stls_tap = cls.tap(cls.dovecot.port)
        cls.implicit_tap = cls.tap(cls.dovecot.pop3s_port())
        gw.users = {**cls.USERS, **cls.PLAIN_USERS}

        gw.install(polling_interval=1, reply_give_up=0)  # w-smtps: record at once
        cls.soap_url = f"https://127.0.0.1:{cls.soap.port}/soap"
        gw.add_entry("s-implicit", "s-implicit", pop_host="pop3s://127.0.0.1",
                     pop_port=cls.implicit_tap.port, soap_url=cls.soap_url,
                     smtp_host="smtps://127.0.0.1", smtp_port=cls.smtps.port)
        gw.add_entry("t-starttls", "t-starttls", pop_host="pop3+starttls://127.0.0.1",
                     pop_port=cls.stls_tap.port, soap_url=cls.soap_url,
                     smtp_host="smtps://127.0.0.1", smtp_port=cls.smtps.port)
        gw.add_entry("v-https", "v-https", pop_port=cls.plain_dovecot.port,
                     soap_url=cls.soap_url, smtp_port=cls.plain_smtp.port)
        gw.add_entry("w-smtps", "w-smtps", pop_port=cls.plain_dovecot.port,
                     soap_url=f"http://127.0.0.1:{cls.plain_soap.port}/soap",
                     smtp_host="smtps://127.0.0.1", smtp_port=cls.smtps.port)
        for mailbox in cls.USERS:
            cls.dovecot.add_message(mailbox, request(f"{mailbox}@client.example",
                                                     echo("untrusted")))
        for mailbox in cls.PLAIN_USERS:
            cls.plain_dovecot.add_message(mailbox, request(f"{mailbox}@client.example",
                                                           echo("untrusted")))

        # Two polls of each TLS mailbox: a failed one leaves nothing behind for the next.
        def done():
            texts = cls.gw.syslog.texts()
            # Every report is written once a minute: the connections tell the polls. A session's
            # conversations come one after another, so a third connection means that two have
            # failed and been reported.
            return (all(POP_FAILED.format(m, "127.0.0.1") in texts for m in cls.USERS)
                    and len(cls.stls_tap.connections()) >= 3
                    and len(cls.implicit_tap.connections()) >= 3
                    and len(cls.plain_smtp.messages()) >= 1
                    and b"SMTP SERVER" in (cls.gw.transaction_log("w-smtps") or b""))
        cls.run_envoyd(done)

    def test_handshake_failure_is_reported_with_its_reason(self):
        self.assert_ran_and_stopped()
        failures = self.handshake_failures("127.0.0.1")
        # One report per failed POP3 conversation, besides the session's own, and one for the
        # SMTP conversation of w-smtps; HTTPS reports to the transaction log only.
        polls = [failed_polls(self.syslog_texts, m) for m in self.USERS]
        fewest_failed, most_failed = sum(p[0] for p in polls), sum(p[1] for p in polls)
        self.assertGreaterEqual(fewest_failed, 4)
        prefix = HANDSHAKE_FAILED.format("127.0.0.1")
        fewest, most = reported(self.syslog_texts, lambda t: t.startswith(prefix))
        # The two counts can be told only within their ranges: they must meet.
        self.assertLessEqual(fewest, most_failed + 1, self.syslog_texts)
        self.assertGreaterEqual(most, fewest_failed + 1, self.syslog_texts)
        for text in failures:
            self.assertRegex(text, r"^Error: TLS handshake with server <127\.0\.0\.1> failed: "
                                   r"[^<>]*certificate verify failed[^<>]*\.$")
        self.assertFalse([t for t in self.syslog_texts if "://" in t],
                         "reports name the host without its scheme")

    def test_requests_stay_on_the_server_and_nothing_is_answered(self):
        for mailbox in self.USERS:
            with self.subTest(mailbox):
                self.assertEqual(len(self.dovecot.waiting(mailbox)), 1)
                self.assertFalse(self.gw.transaction_log(mailbox))
        self.assertEqual(self.smtps.messages(), [])
        self.assertFalse(os.path.exists(os.path.join(self.soap.directory, "requests.log")))
        with open(os.path.join(self.dovecot.directory, "dovecot.log"), errors="replace") as f:
            self.assertNotIn("Login: user=<", f.read())

    def test_untrusted_soap_service_gets_the_error_reply(self):
        replies = self.plain_smtp.messages()
        self.assertEqual([r["to"] for r in replies], [["v-https@client.example"]])
        self.assertEqual(body_text(parse(replies[0])),
                         lf(INTRO) + "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED")
        self.assertRegex(self.gw.transaction_log("v-https"), b"^\\*\r\n\r\n" + STAMP + b" " +
                         re.escape(f"FROM: <v-https@client.example> TO: <soap@gateway.example> "
                                   f"SERVICE: <{self.soap_url}> ERROR: FAILED TO CONNECT TO SOAP "
                                   "SERVER [ Attempt to make HTTPS connection failed: ".encode()) +
                         b"[^]\n]*certificate verify failed[^]\n]* \\]\n")

    def test_untrusted_smtp_server_is_logged(self):
        self.assertRegex(self.gw.transaction_log("w-smtps"), b"^\\*\r\n\r\n" + STAMP + b" " +
                         re.escape(b"FROM: <w-smtps@client.example> TO: <soap@gateway.example> "
                                   b"SERVICE: <http://127.0.0.1:") + b"\\d+" +
                         re.escape(b"/soap> ERROR: FAILED TO CONNECT TO SMTP SERVER\n"))
        self.assertNotIn(b"w-smtps@client.example",
                         b"".join(r["data"] for r in self.plain_smtp.messages()))

    def test_password_appears_nowhere(self):
        for sent in self.stls_tap.connections():
            if not sent:
                continue  # the stop came before this conversation said anything
            self.assertEqual(sent[:6], b"STLS\r\n")
            self.assertNotIn(b"USER", sent)
        self.assert_secrets_nowhere(self.gw.users.values(), self.stls_tap.connections())


if __name__ == "__main__":
    envoytest.main(verbosity=2)
