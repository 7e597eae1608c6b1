"""No mail loops, from end to end: envoyd polls real Dovecot mailboxes, posts to a real SOAP
service (spyne) and mails its replies through a real SMTP server (aiosmtpd). Out-of-office
replies, bulk mail and bounces that reach the gateway's mailbox are logged but never answered;
a program's own auto-generated requests are; every reply says it is automatic. In the loop
tests a responder answers every reply of the gateway, as a careless out-of-office program or a
mail system with an undeliverable recipient would, by mail into the gateway's mailbox."""

import email
import email.policy
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
from gateway import echo, request  # noqa: E402

AUTO_LINE = b"Auto-Submitted: auto-replied"
IGNORED = "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED"
STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
POLLS = 10


def header_lines(reply):
    return reply["data"].split(b"\r\n\r\n", 1)[0].split(b"\r\n")


def summaries(log):
    return [m.decode() for m in re.findall(rb"\*\r\n\r\n" + STAMP + rb" ([^\n]*)\n", log or b"")]


def out_of_office(sender, headers):
    """A vacation note from `sender` to the gateway, in reply to one of its replies."""
    fields = {"From": f"<{sender}>", "To": f"<{gateway.GATEWAY_ADDRESS}>",
              "Subject": "Out of office", "Message-Id": f"<{sender}.{time.monotonic_ns()}>",
              "MIME-Version": "1.0", "Content-Type": "text/plain; charset=us-ascii",
              "Content-Transfer-Encoding": "quoted-printable", **headers}
    head = "".join(f"{name}: {value}\r\n" for name, value in fields.items())
    return (head + "\r\nI am away until Monday.\r\n").encode()


def bounce(recipient, original=b""):
    """A delivery status notification, as a mail system sends it back to the gateway's address
    for a reply that could not be delivered to `recipient`."""
    return ("Return-Path: <>\r\n"
            "From: Mail Delivery System <MAILER-DAEMON@client.example>\r\n"
            f"To: <{gateway.GATEWAY_ADDRESS}>\r\n"
            "Subject: Undelivered Mail Returned to Sender\r\n"
            f"Message-Id: <bounce.{time.monotonic_ns()}@client.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/report; report-type=delivery-status;\r\n"
            '\tboundary="dsn-boundary"\r\n'
            "\r\n"
            "--dsn-boundary\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
            f"Your message could not be delivered to <{recipient}>.\r\n"
            "--dsn-boundary\r\n"
            "Content-Type: message/delivery-status\r\n\r\n"
            "Reporting-MTA: dns; client.example\r\n\r\n"
            f"Final-Recipient: rfc822; {recipient}\r\nAction: failed\r\nStatus: 5.1.1\r\n"
            "--dsn-boundary\r\n"
            "Content-Type: text/rfc822-headers\r\n\r\n").encode() + original + \
        b"\r\n--dsn-boundary--\r\n"


# The loops: each has the client addresses whose mail it answers (the first one sends the
# request) and what it answers with. The mail system of the bounce loop accepts nothing for
# <gone@> and nothing for its own MAILER-DAEMON address either.
LOOPS = {
    "vacation": (["vacation@client.example"], lambda rcpt, reply: out_of_office(
        rcpt, {"Auto-Submitted": "auto-replied (vacation)"})),
    "old-vacation": (["old-vacation@client.example"], lambda rcpt, reply: out_of_office(
        rcpt, {"Precedence": "bulk"})),
    "bounce": (["gone@client.example", "MAILER-DAEMON@client.example"],
               lambda rcpt, reply: bounce(rcpt, reply["data"].split(b"\r\n\r\n")[0])),
}


class Responder:
    """Watches the SMTP server for the gateway's replies and answers each one sent to a loop
    client by a mail into the gateway's mailbox."""

    def __init__(self, gw, mailbox):
        self.gw, self.mailbox = gw, mailbox
        self.loop_of = {a: name for name, (addresses, _) in LOOPS.items() for a in addresses}
        self.sent = {name: 0 for name in LOOPS}
        self.seen = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            replies = self.gw.replies()
            for reply in replies[self.seen:]:
                for rcpt in reply["to"]:
                    if rcpt in self.loop_of:
                        name = self.loop_of[rcpt]
                        self.gw.mail(self.mailbox, LOOPS[name][1](rcpt, reply))
                        self.sent[name] += 1
            self.seen = len(replies)
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.thread.join()


class MailLoopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = gw = gateway.Gateway()
        try:
            cls._run(gw)
        except BaseException:
            gw.close()
            raise

    @classmethod
    def _run(cls, gw):
        gw.start_peers({"direct": "direct-secret-pw", "loop": "loop-secret-pw"})
        gw.install(polling_interval=1)
        gw.add_entry("direct", "direct")
        gw.add_entry("loop", "loop")

        gw.mail("direct", out_of_office("away@client.example",
                                        {"Auto-Submitted": "auto-replied"}))
        gw.mail("direct", out_of_office("list@client.example", {"Precedence": "bulk"}))
        gw.mail("direct", bounce("nobody@client.example"))
        gw.mail("direct", request("robot@client.example", echo("scheduled"),
                                  headers={"Auto-Submitted": "auto-generated"}))
        gw.mail("direct", request("plain@client.example", echo("by hand")))
        for addresses, _ in LOOPS.values():
            gw.mail("loop", request(addresses[0], echo(addresses[0])))

        responder = Responder(gw, "loop")
        try:
            with gw.run(syslog=False) as run:
                # Polls of the loop mailbox, counted from the first one that finds the answers.
                deadline = time.monotonic() + 60
                while (min(responder.sent.values()) == 0 or gw.waiting("loop")) and \
                        time.monotonic() < deadline:
                    time.sleep(0.05)
                cls.polls_before = cls._logins(gw, "loop")
                while cls._logins(gw, "loop") < cls.polls_before + POLLS and \
                        time.monotonic() < deadline + 30:
                    time.sleep(0.1)
                cls.polls_after = cls._logins(gw, "loop")
                cls.exit_status = run.stop()
                cls.stderr = run.stderr
        finally:
            responder.stop()
        cls.responder_sent = responder.sent
        cls.replies = gw.replies()
        cls.by_recipient = {}
        for reply in cls.replies:
            for rcpt in reply["to"]:
                cls.by_recipient.setdefault(rcpt, []).append(reply)

    @staticmethod
    def _logins(gw, user):
        with open(os.path.join(gw.dovecot.directory, "dovecot.log"), errors="replace") as f:
            return len(re.findall(rf"Login: user=<{user}>", f.read()))

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_automatic_mail_is_logged_and_not_answered(self):
        self.assertEqual(self.exit_status, 0, self.stderr)
        for sender in ("away@client.example", "list@client.example", "MAILER-DAEMON@client.example",
                       "nobody@client.example"):
            self.assertNotIn(sender, sorted(self.by_recipient))
        self.assertEqual(self.gw.waiting("direct"), [], "automatic mail is deleted as well")
        log = self.gw.transaction_log("direct")
        self.assertEqual(summaries(log), [
            f"{IGNORED} AUTO-SUBMITTED", f"{IGNORED} PRECEDENCE", f"{IGNORED} REPORT",
            f"FROM: <robot@client.example> TO: <soap@gateway.example> SERVICE: "
            f"<{self.gw.entries['direct'][4]}>",
            f"FROM: <plain@client.example> TO: <soap@gateway.example> SERVICE: "
            f"<{self.gw.entries['direct'][4]}>"])
        self.assertRegex(log, rb"\*\r\n\r\n" + STAMP + b" " + re.escape(
            f"{IGNORED} REPORT".encode()) + rb"\n\n\[REQUEST\]\n\n\n\[RESPONSE\]\n\n\n\*\r\n",
            "the bounce was not decoded nor posted")

    def test_auto_generated_request_is_answered(self):
        replies = self.by_recipient.get("robot@client.example", [])
        self.assertEqual(len(replies), 1)
        message = email.message_from_bytes(replies[0]["data"], policy=email.policy.compat32)
        self.assertIn("<tns:EchoResult>scheduled</tns:EchoResult>",
                      message.get_payload(decode=True).decode())

    def test_every_reply_says_it_is_automatic(self):
        self.assertEqual(len(self.replies), 2 + len(LOOPS))
        for reply in self.replies:
            with self.subTest(reply["to"]):
                lines = header_lines(reply)
                self.assertEqual(lines[-1], AUTO_LINE)
                self.assertTrue(lines[-2].startswith(b"Subject: "), lines)
                self.assertEqual(sum(line.lower().startswith(b"auto-submitted:")
                                     for line in lines), 1)

    def test_loops_end_after_one_reply_and_one_auto_answer(self):
        self.assertGreaterEqual(self.polls_after - self.polls_before, POLLS)
        for name, (addresses, _) in LOOPS.items():
            with self.subTest(name):
                exchanged = self.responder_sent[name] + sum(
                    len(self.by_recipient.get(address, [])) for address in addresses)
                self.assertEqual(exchanged, 2, "one reply and one auto-answer")
        self.assertEqual(self.gw.waiting("loop"), [])
        self.assertEqual(sorted(summaries(self.gw.transaction_log("loop"))[len(LOOPS):]),
                         [f"{IGNORED} AUTO-SUBMITTED", f"{IGNORED} PRECEDENCE",
                          f"{IGNORED} REPORT"])


if __name__ == "__main__":
    envoytest.main(verbosity=2)
