"""envoyctl test ENTRY against real peers: Dovecot (POP3 and IMAP), aiosmtpd (with and without
SMTP AUTH) and the SOAP service. Each entry's steps are reported with their outcome, exit 0 only
when all work, and nothing is fetched, deleted or sent: the mail waits on the server after every
run and the SMTP servers hold no message."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402
import envoytest  # noqa: E402
import peers  # noqa: E402


class EntryTestTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        gw.start_peers({"alice": "alice-secret", "carol": "carol-secret"}, imap=True)
        cls.auth_smtp = peers.SmtpPeer(os.path.join(gw.root.path, "peers", "smtp-auth"))
        cls.auth_smtp.arguments.append("--auth=gw:gw-secret")
        cls.auth_smtp.start()
        cls.closing.append(cls.auth_smtp.stop)
        gw.install(polling_interval=3600)
        imap = dict(pop_host="imap://127.0.0.1", pop_port=gw.dovecot.imap_port())
        gw.add_entry("Pop-Good", "alice")
        gw.add_entry("Pop-Wrong", "alice", password="not-it")
        gw.add_entry("Imap-Good", "carol", **imap)
        gw.add_entry("Imap-OAuth", "carol", **imap)
        gw.add_entry("Smtp-Auth", "alice", smtp_port=cls.auth_smtp.port)
        gw.add_entry("Smtp-Auth-Wrong", "alice", smtp_port=cls.auth_smtp.port)
        gw.add_entry("Smtp-Down", "alice", smtp_port=gateway.free_port())
        gw.add_entry("Soap-Down", "alice",
                     soap_url=f"http://127.0.0.1:{gateway.free_port()}/soap")

        def sign_in(entry, **values):
            for name, value in values.items():
                gw.envoyreg("set", gateway.MAPPINGS_KEY + "\\" + entry, name, "sz", value)
        sign_in("Imap-OAuth", MailboxSignIn="oauth2",
                OAuthTokenUrl=f"http://127.0.0.1:{gateway.free_port()}/token",
                OAuthClientId="envoy-carol")
        sign_in("Smtp-Auth", SmtpUser="gw", SmtpPassword=gw.protect("gw-secret"))
        sign_in("Smtp-Auth-Wrong", SmtpUser="gw", SmtpPassword=gw.protect("wrong"))
        gw.mail("alice", request("a@client.example", echo("stays")))
        gw.mail("carol", request("c@client.example", echo("stays too")))

    def envoyctl(self, *args):
        return subprocess.run([envoytest.program("envoyctl"), *args], env=self.gw.root.env(),
                              capture_output=True, text=True, timeout=120)

    def test_each_entry_reports_its_steps(self):
        table = [
            # (entry, exit status, [(step, outcome, text it holds)])
            ("Pop-Good", 0, [("mail server", "ok", "signed in as alice; 1 messages waiting"),
                             ("SMTP server", "ok", "HELO taken (no sign-in); nothing sent"),
                             ("SOAP service", "ok", "no SOAP request sent")]),
            ("Pop-Wrong", 4, [("mail server", "FAILED", "signing in failed: password rejected"),
                              # the client's own report, under its step
                              ("Error: password", "Error: password rejected", "alice")]),
            ("Imap-Good", 0, [("mail server", "ok", "signed in as carol; 1 messages waiting")]),
            ("Imap-OAuth", 4, [("mail server", "FAILED",
                                "signing in failed: no usable sign-in mechanism")]),
            ("Smtp-Auth", 0, [("SMTP server", "ok", "signed in as gw; nothing sent")]),
            ("Smtp-Auth-Wrong", 4, [("SMTP server", "FAILED", "reply 535")]),
            ("Smtp-Down", 4, [("SMTP server", "FAILED", "no connection: refused")]),
            ("Soap-Down", 4, [("SOAP service", "FAILED", "no connection: refused")]),
        ]
        for entry, status, steps in table:
            with self.subTest(entry):
                result = self.envoyctl("test", entry)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                lines = [line.strip() for line in result.stdout.splitlines()]
                self.assertEqual(lines[0], f"Entry {entry}:")
                for step, outcome, text in steps:
                    line = next((line for line in lines if line.startswith(outcome) and
                                 step in line), None)
                    self.assertIsNotNone(line, result.stdout)
                    self.assertIn(text, line)
                self.assertNotIn("secret", result.stdout + result.stderr)
        # Nothing fetched, deleted or sent.
        self.assertEqual(len(self.gw.waiting("alice")), 1)
        self.assertEqual(len(self.gw.waiting("carol")), 1)
        self.assertEqual(self.gw.replies(), [])
        self.assertEqual(self.auth_smtp.messages(), [])

    def test_an_unknown_entry_and_bad_usage(self):
        self.assertEqual(self.envoyctl("test", "No-Such").returncode, 1)
        self.assertEqual(self.envoyctl("test").returncode, 2)


if __name__ == "__main__":
    unittest.main()
