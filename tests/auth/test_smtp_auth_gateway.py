"""SMTP AUTH from end to end: envoyd, configured with envoyreg (the entry's SmtpUser and
protected SmtpPassword in its subkey of Mappings), polls Dovecot, posts to the spyne service and
mails the reply to aiosmtpd, which requires AUTH. The server answers the first AUTH with 454:
the reply waits in the outbound queue and goes out, signed in, at a later poll. A second entry
without an SMTP user says HELO as always and is refused (530) by this server. Syslog is captured
in a private mount namespace (needs root and bwrap)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402

SKIP = envoytest.SyslogCapture.unavailable_reason()
SMTP_USER = "gw@example.org"
SMTP_PASSWORD = "smtp-secret-pw"


class SigningInSmtpPeer(peers.SmtpPeer):
    """smtp_peer.py with sign-in arguments (--auth, --defer-auth)."""

    def __init__(self, directory, *arguments):
        peers.Peer.__init__(self, directory, *arguments)


@unittest.skipIf(SKIP, SKIP)
class SmtpAuthGatewayTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        gw.start_peers({"signing": "signing-pw", "plain": "plain-pw"}, smtp=False)
        gw.smtp = SigningInSmtpPeer(os.path.join(gw.root.path, "peers", "smtp"),
                                    f"--auth={SMTP_USER}:{SMTP_PASSWORD}",
                                    "--defer-auth=1").start()
        gw.install(polling_interval=1)
        gw.add_entry("signing", "signing")
        key = gateway.MAPPINGS_KEY + "\\signing"
        gw.envoyreg("set", key, "SmtpUser", "sz", SMTP_USER)
        gw.envoyreg("set", key, "SmtpPassword", "sz", gw.protect(SMTP_PASSWORD))
        gw.add_entry("plain", "plain", log_path=gw.log_path("plain"))
        gw.mail("signing", request("alice@client.example", echo("signed")))
        gw.mail("plain", request("bob@client.example", echo("plain")))
        with gw.run():
            cls.delivered = gw.wait_for_replies(1, timeout=30)
            cls.refused = gateway.wait_until(
                lambda: b"REPLY REFUSED BY SMTP SERVER" in (gw.transaction_log("plain") or b""),
                timeout=30)
        cls.syslog = gw.syslog.texts()

    def test_the_reply_goes_out_signed_in_after_a_454(self):
        self.assertTrue(self.delivered, self.syslog)
        replies = self.gw.replies()
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0]["to"], ["alice@client.example"])
        auth = (self.gw.smtp.directory / "messages" / "0001.auth").read_text()
        self.assertEqual(auth, f"PLAIN {SMTP_USER}\n")
        server = "127.0.0.1"
        deferred = (f"Error: SMTP server <{server}> cannot sign in <{SMTP_USER}> with PLAIN for "
                    "now (reply 454 4.7.0).")
        signed = f"Signed in to SMTP server <{server}> as <{SMTP_USER}> with PLAIN."
        self.assertIn(deferred, self.syslog)
        self.assertIn(signed, self.syslog)
        self.assertLess(self.syslog.index(deferred), self.syslog.index(signed))
        log = self.gw.transaction_log("signing")
        self.assertEqual(log.count(b"FROM: <alice@client.example>"), 1, log)
        self.assertNotIn(b"ERROR", log)

    def test_without_a_user_the_conversation_is_the_old_one(self):
        self.assertTrue(self.refused, self.gw.transaction_log("plain"))
        self.assertIn("Error: MAIL command fails on server <127.0.0.1> for mail from "
                      f"<{gateway.GATEWAY_ADDRESS}>.", self.syslog)

    def test_the_password_is_nowhere_in_the_clear(self):
        for text in self.syslog:
            self.assertNotIn(SMTP_PASSWORD, text)
        for path, data in self.gw.own_files().items():
            self.assertNotIn(SMTP_PASSWORD.encode(), data, path)


if __name__ == "__main__":
    unittest.main()
