"""The gateway from end to end: envoyd, registered with -Install and started under the stand-in
service manager, polls real Dovecot mailboxes, posts to a real SOAP service (spyne), mails the
replies through a real SMTP server (aiosmtpd), and reports to syslog (captured in a private
mount namespace; needs root and bwrap)."""

import base64
import email
import email.policy
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, request, wait_until  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)

SKIP = envoytest.SyslogCapture.unavailable_reason()
STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
INTRO = "The SOAP request message you sent was not successfully processed.\r\n\r\n"

# The replies of the test service, as spyne writes them.
def echo_response(text):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n"
            '<soap11env:Envelope xmlns:soap11env="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:tns="urn:envoy:test"><soap11env:Body><tns:EchoResponse><tns:EchoResult>'
            f"{text}</tns:EchoResult></tns:EchoResponse></soap11env:Body></soap11env:Envelope>")


def parse(reply):
    return email.message_from_bytes(reply["data"], policy=email.policy.compat32)


def body_text(message):
    """The decoded body of a reply, as text in its declared charset, with its line ends as LF
    and without the line end that mail transport gives the last line. (Quoted-printable carries
    every line end of a text as CR LF.)"""
    payload = message.get_payload(decode=True)
    text = payload.decode(message.get_content_charset() or "ascii")
    return text.replace("\r\n", "\n").removesuffix("\n")


def lf(text):
    return text.replace("\r\n", "\n")


def records(log):
    """The transaction log's records, each as bytes from "*\\r\\n\\r\\n" to "*\\r\\n"."""
    return re.findall(rb"\*\r\n\r\n.*?\n\*\r\n(?=\*\r\n\r\n|\Z)", log, re.S)


@unittest.skipIf(SKIP, SKIP)
class GatewayTest(gateway.SharedGateway, unittest.TestCase):
    """One envoyd run over many mailboxes, each set up for some outcomes; the tests then look at
    what came back."""

    MAILBOXES = ["a-main", "b-down", "c-missing", "d-infail", "e-outfail", "f-rewrite", "g-hang",
                 "h-smtpdown", "i-wrongpw", "j-nohost", "k-busy", "l-brief", "m-nolog"]
    EXPECTED_REPLIES = 19

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        users = {name: f"{name}-secret-pw" for name in cls.MAILBOXES}
        gw.start_peers(users)
        gw.install(polling_interval=1, reply_give_up=0)  # h-smtpdown: record at once
        cls.secrets = list(users.values()) + ["wrong-secret-pw"]

        gw.register_filter("Test.ProbeFail", "LocalServer", gw.probe_program("fail"))
        gw.register_filter("Test.ProbeHang", "LocalServer", gw.probe_program("hang"), time_limit=1)
        gw.register_filter("Test.NoEntry", "InprocServer", gw.test_filter("libno_entry_point.so"))
        gw.register_filter("Envoy.NamespaceRewrite", "InprocServer",
                           gw.installed_filter("envoy-namespace-rewrite.so"))
        gw.register_filter("Envoy.Xslt", "LocalServer", gw.installed_filter("envoy-xslt-filter"))
        # Clients of the "rewrite" entry speak an older namespace than the service.
        gw.etc_file("namespace-rewrite.conf", "input urn:envoy:old urn:envoy:test\n")
        # Responses come back with their text in upper case (ASCII letters).
        gw.etc_file("xslt/output.xsl", UPPER_CASE_XSL)

        unused = gateway.free_port()
        gw.add_entry("a-main", "a-main")
        gw.add_entry("b-down", "b-down", soap_url=f"http://127.0.0.1:{unused}/soap")
        gw.add_entry("c-missing", "c-missing", soap_url=gw.not_found_url())
        gw.add_entry("d-infail", "d-infail", input_filter="Test.ProbeFail")
        gw.add_entry("e-outfail", "e-outfail", output_filter="Test.NoEntry")
        gw.add_entry("f-rewrite", "f-rewrite", input_filter="Envoy.NamespaceRewrite",
                     output_filter="Envoy.Xslt")
        gw.add_entry("g-hang", "g-hang", input_filter="Test.ProbeHang")
        gw.add_entry("h-smtpdown", "h-smtpdown", smtp_port=unused)
        gw.add_entry("i-wrongpw", "i-wrongpw", password="wrong-secret-pw")
        gw.add_entry("j-nohost", "j-nohost", pop_host="no-such-host.invalid")
        gw.add_entry("k-busy", "k-busy")
        gw.add_entry("l-brief", "l-brief", verbose=False)
        gw.add_entry("m-nolog", "m-nolog", log=False)
        gw.add_entry("n-disabled", "m-nolog", enabled=False, log_path=gw.log_path("n"))

        cls.requests = {}

        def mail(mailbox, sender, data):
            cls.requests[sender] = data
            gw.mail(mailbox, data)

        cls.qp_body = echo("caf\u00e9 = 1 + 1")
        cls.b64_body = echo("base64 \u00fcber alles")
        main = [
            ("qp@client.example", request("qp@client.example", cls.qp_body)),
            ("b64@client.example", request("b64@client.example", cls.b64_body,
                                           encoding="base64")),
            ("notmime@client.example", request("notmime@client.example", echo("x"),
                                               drop=["MIME-Version"])),
            ("version@client.example", request("version@client.example", echo("x"),
                                               headers={"MIME-Version": "2.0"})),
            ("msgid@client.example", request("msgid@client.example", echo("x"),
                                             headers={"Message-Id": "no-brackets@client"})),
            ("7bit@client.example", request("7bit@client.example", echo("x"), encoding="7bit")),
            ("badto@client.example", request("badto@client.example", echo("x"),
                                             headers={"To": "<soap@gateway.example"})),
            ("badreplyto@client.example", request("badreplyto@client.example", echo("x"),
                                                  headers={"Reply-To": "nobody"})),
            ("badfrom@client.example", request("badfrom@client.example", echo("x"),
                                               headers={"From": "(unclosed"})),
            ("broken-from@client.example", request(
                "broken-from@client.example", echo("reply-to"),
                headers={"From": "(unclosed", "Reply-To": "<replyto@client.example>"})),
        ]
        for sender, data in main:
            mail("a-main", sender, data)
        mail("b-down", "down@client.example", request("down@client.example", echo("x")))
        mail("c-missing", "missing@client.example", request("missing@client.example", echo("x")))
        mail("d-infail", "infail@client.example", request("infail@client.example", echo("x")))
        mail("e-outfail", "outfail@client.example", request("outfail@client.example", echo("x")))
        old = {"namespace": "urn:envoy:old"}
        mail("f-rewrite", "rewrite@client.example",
             request("rewrite@client.example", echo("rewritten", **old)))
        # ISO-8859-1: the XML has no declaration, so that the UTF-8 the filter passes on is read
        # as UTF-8 by the service.
        mail("f-rewrite", "latin1@client.example",
             request("latin1@client.example",
                     echo("caf\u00e9 cr\u00e8me", declaration=False, **old).encode("iso-8859-1"),
                     charset="ISO-8859-1"))
        mail("f-rewrite", "emoji@client.example",
             request("emoji@client.example", echo("smile \U0001F600", **old), encoding="base64"))
        mail("f-rewrite", "invalid@client.example",
             request("invalid@client.example",
                     echo("caf\u00e9", **old).encode("iso-8859-1"), charset="utf-8"))
        mail("g-hang", "hang@client.example", request("hang@client.example", echo("x")))
        mail("h-smtpdown", "smtpdown@client.example",
             request("smtpdown@client.example", echo("x")))
        mail("i-wrongpw", "wrongpw@client.example", request("wrongpw@client.example", echo("x")))
        mail("k-busy", "busy@client.example",
             request("busy@client.example", gateway.envelope("Slow", "ms", "3000")))
        mail("l-brief", "brief@client.example", request("brief@client.example", echo("brief")))
        mail("m-nolog", "nolog@client.example", request("nolog@client.example", echo("nolog")))

        with gw.run() as run:
            cls.started = gw.syslog.wait_for("Service started", timeout=30)
            cls.pid = run.program_pid()
            with open(f"/proc/{cls.pid}/cmdline", "rb") as f:
                cls.cmdline = f.read()
            with open(f"/proc/{cls.pid}/environ", "rb") as f:
                cls.environ = f.read()
            cls.all_replied = gw.wait_for_replies(cls.EXPECTED_REPLIES, timeout=60)
            # The SMTP failure leaves only a log record; the busy text comes with the slow call.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and b"SMTP SERVER" not in (
                    gw.transaction_log("h-smtpdown") or b""):
                time.sleep(0.05)
            cls.exit_status = run.stop()
            cls.stdout, cls.stderr = run.stdout, run.stderr
        cls.syslog_texts = gw.syslog.texts()
        cls.syslog_raw = [m for m in gw.syslog.messages()]
        cls.by_recipient = {}
        for reply in gw.replies():
            for rcpt in reply["to"]:
                cls.by_recipient.setdefault(rcpt, []).append(reply)

    def reply_to(self, address):
        replies = self.by_recipient.get(address, [])
        self.assertEqual(len(replies), 1, f"one reply to {address}: {sorted(self.by_recipient)}")
        return parse(replies[0])

    def url(self, name):
        return self.gw.entries[name][4]

    # ---- the service ----
    def test_service_starts_runs_and_stops_reporting_to_syslog(self):
        self.assertTrue(self.started)
        self.assertTrue(self.all_replied, f"{len(self.gw.replies())} replies")
        self.assertEqual(self.exit_status, 0, self.stderr)
        self.assertEqual(self.syslog_texts[0], "Service started")
        self.assertEqual(self.syslog_texts[-1], "Service stopped")
        for message in self.syslog_raw:
            self.assertEqual((message.priority, message.ident), (30, "envoyd"), message)

    def test_answers_each_request_in_its_own_encoding(self):
        for sender, body, encoding, text in [
                ("qp@client.example", self.qp_body, "QUOTED-PRINTABLE", "caf\u00e9 = 1 + 1"),
                ("b64@client.example", self.b64_body, "BASE64", "base64 \u00fcber alles")]:
            with self.subTest(encoding):
                reply = self.reply_to(sender)
                self.assertEqual(reply["From"], "<soap@gateway.example>")
                self.assertEqual(reply["To"], f"<{sender}>")
                self.assertEqual(reply["In-Reply-To"], f"<{sender}.request>")
                self.assertEqual(reply["Subject"], f"request of {sender}")
                self.assertEqual(reply["Content-Type"], "TEXT/XML; charset=utf-8")
                self.assertEqual(reply["Content-Transfer-Encoding"], encoding)
                self.assertEqual(body_text(reply), echo_response(text))
                raw = self.by_recipient[sender][0]["data"]
                self.assertEqual(raw.split(b"\r\n")[:2], [f"To: <{sender}>".encode(),
                                                          b"From: <soap@gateway.example>"])
                if encoding == "BASE64":
                    lines = raw.split(b"\r\n\r\n", 1)[1].split(b"\r\n")
                    self.assertTrue(all(len(line) <= 76 for line in lines))
                    self.assertEqual(len(lines[0]), 76)

    def test_every_reply_says_it_is_automatic(self):
        replies = self.gw.replies()
        self.assertEqual(len(replies), self.EXPECTED_REPLIES)
        for reply in replies:
            with self.subTest(reply["to"]):
                lines = reply["data"].split(b"\r\n\r\n", 1)[0].split(b"\r\n")
                self.assertTrue(lines[-2].startswith(b"Subject: "), lines)
                self.assertEqual(lines[-1], b"Auto-Submitted: auto-replied")

    def test_error_replies_carry_their_text(self):
        cases = [
            ("notmime@client.example", "a-main", "ERROR: REQUEST IS NOT A MIME MESSAGE",
             " ERROR: NOT A MIME MESSAGE"),
            ("version@client.example", "a-main",
             "ERROR: UNSUPPORTED MIME VERSION IN REQUEST MESSAGE",
             " ERROR: UNSUPPORTED MIME VERSION"),
            ("msgid@client.example", "a-main", "ERROR: ILL FORMED MESSAGE-ID IN REQUEST", None),
            ("7bit@client.example", "a-main", "ERROR: FAILED TO PROCESS REQUEST MESSAGE BODY",
             " ERROR: FAILED TO PROCESS REQUEST MESSAGE BODY"),
            ("down@client.example", "b-down", "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED",
             " ERROR: FAILED TO CONNECT TO SOAP SERVER [ Attempt to make HTTP Connection "
             "failed. ]"),
            ("missing@client.example", "c-missing", "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED",
             " ERROR: FAILED TO CONNECT TO SOAP SERVER [ (404) HTTP Client Error: Not Found. ]"),
            ("infail@client.example", "d-infail", "ERROR: INPUT MSG FILTER PROCESSING FAILED",
             " ERROR: INPUT MSG FILTER PROCESSING FAILED."),
            ("outfail@client.example", "e-outfail", "ERROR: OUTPUT MSG FILTER PROCESSING FAILED",
             " ERROR: OUTPUT MSG FILTER PROCESSING FAILED."),
            ("hang@client.example", "g-hang", "ERROR: INPUT MSG FILTER PROCESSING FAILED",
             " ERROR: INPUT MSG FILTER PROCESSING FAILED."),
            ("invalid@client.example", "f-rewrite", "ERROR: INPUT MSG FILTER PROCESSING FAILED",
             " ERROR: INPUT MSG FILTER PROCESSING FAILED."),
        ]
        for sender, entry, error_text, appended in cases:
            with self.subTest(sender):
                reply = self.reply_to(sender)
                self.assertEqual(reply["Content-Type"], "text/plain; charset=US-ASCII")
                self.assertEqual(reply["Content-Transfer-Encoding"], "QUOTED-PRINTABLE")
                self.assertEqual(body_text(reply), lf(INTRO) + error_text)
                summary = (f"ERROR: ILL FORMED REQUEST MESSAGE - Bad 'Message-Id' Header"
                           if appended is None else
                           f"FROM: <{sender}> TO: <soap@gateway.example> SERVICE: "
                           f"<{self.url(entry)}>{appended}")
                self.assertIn(b" " + summary.encode() + b"\n",
                              self.gw.transaction_log(entry))

    def test_unreadable_addresses_get_no_reply_and_one_log_record(self):
        log = records(self.gw.transaction_log("a-main"))
        for sender, summary in [
                ("badto@client.example", "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'To' Header."),
                ("badreplyto@client.example",
                 "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'Reply-To' Header"),
                ("badfrom@client.example",
                 "ERROR: ILL FORMED REQUEST MESSAGE- Bad 'From' Header")]:
            with self.subTest(sender):
                self.assertNotIn(sender, self.by_recipient)
                matching = [r for r in log if re.fullmatch(
                    rb"\*\r\n\r\n" + STAMP + b" " + re.escape(summary.encode()) +
                    rb"\n\n\[REQUEST\]\n\n\n\[RESPONSE\]\n\n\n\*\r\n", r)]
                self.assertEqual(len(matching), 1, log)

    def test_reply_to_is_used_when_from_is_broken(self):
        reply = self.reply_to("replyto@client.example")
        self.assertEqual(body_text(reply), echo_response("reply-to"))
        self.assertNotIn("broken-from@client.example", self.by_recipient)

    def test_unreachable_smtp_server_is_logged(self):
        log = self.gw.transaction_log("h-smtpdown")
        self.assertRegex(log, rb"^\*\r\n\r\n" + STAMP + b" FROM: <smtpdown@client.example> TO: "
                         rb"<soap@gateway.example> SERVICE: <[^>]+> ERROR: FAILED TO CONNECT "
                         rb"TO SMTP SERVER\n")
        self.assertNotIn("smtpdown@client.example", self.by_recipient)

    # ---- filters ----
    def test_filters_rewrite_convert_and_keep_emoji(self):
        for sender, text in [("rewrite@client.example", "REWRITTEN"),
                             ("latin1@client.example", "CAF\u00e9 CR\u00e8ME"),
                             ("emoji@client.example", "SMILE \U0001F600")]:
            with self.subTest(sender):
                reply = self.reply_to(sender)
                self.assertEqual(reply["Content-Type"], "TEXT/XML; charset=utf-8",
                                 "the output filter's result is UTF-8")
                self.assertIn(f"<tns:EchoResult>{text}</tns:EchoResult>", body_text(reply))
        log = self.gw.transaction_log("f-rewrite")
        self.assertIn("<t:text>caf\u00e9 cr\u00e8me</t:text>".encode(), log,
                      "the ISO-8859-1 request reached the filter whole and converted")
        self.assertIn(b'xmlns:t="urn:envoy:test"', log, "the input filter rewrote the namespace")
        self.assertEqual(self.reply_to("emoji@client.example")["Content-Transfer-Encoding"],
                         "BASE64")

    def test_a_hanging_filter_is_killed_at_its_time_limit(self):
        reply = self.reply_to("hang@client.example")
        self.assertIsNotNone(reply)
        self.assertFalse([p for p in os.listdir("/proc")
                          if p.isdigit() and _is_probe(p, self.gw.root.path)],
                         "no filter process is left")

    # ---- polling ----
    def test_every_enabled_mailbox_is_polled(self):
        # The sessions of one tick poll in parallel, each on its own thread, so the logins come
        # in any order (the scheduler's tests check the order in which the polls are started).
        with open(os.path.join(self.gw.dovecot.directory, "dovecot.log"), errors="replace") as f:
            logins = re.findall(r"Login: user=<([^>]+)>", f.read())
        first_tick = []
        for user in logins:
            if user in first_tick:
                break
            first_tick.append(user)
        self.assertIn("a-main", first_tick)
        self.assertIn("m-nolog", first_tick)
        self.assertIsNone(self.gw.transaction_log("n"), "a disabled entry is never polled")

    def test_busy_session_logs_the_busy_text(self):
        self.assertIn("Busy; no connection attempted for mailbox <k-busy> on POP server "
                      "<127.0.0.1>.", self.syslog_texts)
        self.assertEqual(body_text(self.reply_to("busy@client.example")),
                         echo_response("done").replace("Echo", "Slow"))

    def test_pop_failures_are_reported(self):
        self.assertIn("Error: password rejected for mailbox <i-wrongpw> at server <127.0.0.1>.",
                      self.syslog_texts)
        self.assertIn("Failed to make POP connection for mailbox <j-nohost> on server "
                      "<no-such-host.invalid>.", self.syslog_texts)
        self.assertEqual(len(self.gw.waiting("i-wrongpw")), 1)
        self.assertEqual(self.gw.transaction_log("i-wrongpw"), b"", "opened, nothing written")

    def test_password_appears_nowhere(self):
        places = {"syslog": "\n".join(self.syslog_texts).encode(),
                  "stdout": (self.stdout or "").encode(), "stderr": (self.stderr or "").encode(),
                  "cmdline": self.cmdline, "environ": self.environ}
        peers_dir = os.path.join(self.gw.root.path, "peers")
        for folder, _, files in os.walk(self.gw.root.path):
            if folder.startswith(peers_dir):
                continue  # the servers' own files (Dovecot's passwd file)
            for name in files:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        places[path] = f.read()
        for secret in self.secrets:
            for place, data in places.items():
                self.assertNotIn(secret.encode(), data, f"{secret} in {place}")

    # ---- the transaction log ----
    def test_transaction_log_bytes(self):
        verbose = records(self.gw.transaction_log("a-main"))
        self.assertEqual(len(verbose), 10)
        expected = (b"\\*\r\n\r\n" + STAMP + b" " + re.escape(
            f"FROM: <qp@client.example> TO: <soap@gateway.example> SERVICE: "
            f"<{self.url('a-main')}>\n\n[REQUEST]\n{lf(self.qp_body).replace(chr(10), chr(13) + chr(10))}"
            f"\n\n[RESPONSE]\n{echo_response('caf' + chr(0xe9) + ' = 1 + 1')}\n\n*\r\n".encode()))
        self.assertRegex(verbose[0], b"^" + expected + b"$")
        brief = self.gw.transaction_log("l-brief")
        self.assertRegex(brief, b"^\\*\r\n\r\n" + STAMP + b" " + re.escape(
            f"FROM: <brief@client.example> TO: <soap@gateway.example> SERVICE: "
            f"<{self.url('l-brief')}>\n*\r\n".encode()) + b"$")
        self.assertIsNone(self.gw.transaction_log("m-nolog"), "logging off: no file")
        self.assertEqual(len(self.reply_to("nolog@client.example").get_payload()) > 0, True)


def _is_probe(pid, root):
    """Whether `pid` is the hanging probe filter of the gateway in `root` (another test may run
    one of its own meanwhile)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read()
    except OSError:
        return False
    return b"probe-hang" in command and root.encode() in command


UPPER_CASE_XSL = """<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="@*|node()">
    <xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy>
  </xsl:template>
  <xsl:template match="text()">
    <xsl:value-of select="translate(., 'abcdefghijklmnopqrstuvwxyz',
                                       'ABCDEFGHIJKLMNOPQRSTUVWXYZ')"/>
  </xsl:template>
</xsl:stylesheet>
"""


@unittest.skipIf(SKIP, SKIP)
class StopWhileBusyTest(unittest.TestCase):
    """SIGTERM while a session waits on a slow SOAP call: the request in hand gets a grace of
    1.5 s; one that needs longer is abandoned. What was not answered stays spooled and is
    answered after the next start. The stop is sent once the SOAP service has the first call,
    and the test asserts what the stop did, not how long it took (bench/e2e/run_stop_bench.py
    prints that)."""

    def stop_during_the_first_call(self, call_ms):
        with gateway.Gateway() as gw:
            gw.start_peers({"slow": "slow-secret"})
            gw.install(polling_interval=1)
            gw.add_entry("slow", "slow")
            for n in range(2):
                gw.mail("slow", request(f"slow{n}@client.example",
                                        gateway.envelope("Slow", "ms", str(call_ms))))
            with gw.run() as run:
                self.assertTrue(gw.syslog.wait_for("Service started"))
                # The first poll comes a second after the start; stop during the first call.
                self.assertTrue(wait_until(lambda: not gw.waiting("slow"), timeout=30))
                calls = gw.soap.directory / "requests.log"
                self.assertTrue(
                    wait_until(lambda: calls.exists() and b"Slow" in calls.read_bytes(),
                               timeout=30), "the first call reaches the service")
                started = time.monotonic()
                status = run.stop(timeout=30)
                stopped_after = time.monotonic() - started
            self.assertEqual(status, 0, run.stderr)
            first_texts = gw.syslog.texts()
            self.assertEqual(first_texts[-1], "Service stopped")
            before = sorted(r["to"][0] for r in gw.replies())
            self.assertEqual(gw.waiting("slow"), [], "deleted on the server before the stop")
            with gw.run(syslog=False) as run:
                self.assertTrue(gw.wait_for_replies(2, timeout=30), gw.replies())
                self.assertEqual(run.stop(), 0)
            self.assertEqual(sorted(r["to"][0] for r in gw.replies()),
                             ["slow0@client.example", "slow1@client.example"],
                             "each answered once: what the stop left is answered after it")
            return stopped_after, before, first_texts

    def test_a_request_that_ends_within_the_grace_is_answered(self):
        _, before, texts = self.stop_during_the_first_call(500)
        self.assertEqual(before, ["slow0@client.example"],
                         "the stop waited for the request in hand; the next one is not started")
        self.assertFalse(any("still busy" in text for text in texts), texts)

    def test_a_request_beyond_the_grace_is_abandoned(self):
        stopped_after, before, texts = self.stop_during_the_first_call(8000)
        self.assertGreater(stopped_after, 1.4, "the request in hand had its grace")
        self.assertEqual(before, [], "abandoned: no reply, not even an error reply")
        self.assertIn("Session slow still busy 1500 ms after the stop; the request in hand is "
                      "abandoned and answered after the next start", texts)


if __name__ == "__main__":
    envoytest.main(verbosity=2)
