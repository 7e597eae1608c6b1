"""Signing in from end to end: envoyd, configured with envoyreg (each entry's sign-in settings in
its subkey of Mappings, secrets protected), polls Dovecot, posts to a SOAP service and mails the
reply to aiosmtpd, which requires AUTH.

- "signing" posts to the spyne service; its replies go out signed in. The server answers the
  first AUTH of the run with 454: that reply waits in the outbound queue and goes out, signed
  in, at a later poll.
- "plain" has no SMTP user: it says HELO as always, and this server refuses it (530).
- "basic" and "wrong" post to the service behind nginx with HTTP Basic (nginx_peer.py), with the
  right password and with a wrong one: the first gets its answer, the second the error reply
  with the 401 in its record.

Syslog is captured in a private mount namespace (needs root and bwrap)."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402
import test_ca  # noqa: E402

SKIP = envoytest.SyslogCapture.unavailable_reason() or (
    None if os.access("/usr/sbin/nginx", os.X_OK) else "nginx is not installed")
SMTP_USER = "gw@example.org"
SMTP_PASSWORD = "smtp-secret-pw"
SOAP_USER = "soap-user"
SOAP_PASSWORD = "soap-secret"  # what nginx_peer.py's auth_basic asks of SOAP_USER
WRONG_PASSWORD = "not-the-soap-secret"


class SigningInSmtpPeer(peers.SmtpPeer):
    """smtp_peer.py with sign-in arguments (--auth, --defer-auth)."""

    def __init__(self, directory, *arguments):
        peers.Peer.__init__(self, directory, *arguments)


class NginxPeer(peers.Peer):
    """The SOAP service behind nginx (nginx_peer.py); `port` is its plain HTTP server."""

    script = "nginx_peer.py"


@unittest.skipIf(SKIP, SKIP)
class SignInGatewayTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        mailboxes = ["signing", "plain", "basic", "wrong"]
        gw.start_peers({name: f"{name}-pw" for name in mailboxes}, smtp=False)
        gw.smtp = SigningInSmtpPeer(os.path.join(gw.root.path, "peers", "smtp"),
                                    f"--auth={SMTP_USER}:{SMTP_PASSWORD}",
                                    "--defer-auth=1").start()
        certs = tempfile.mkdtemp(prefix="envoy-auth-certs-")
        cls.closing.append(lambda: shutil.rmtree(certs, ignore_errors=True))
        test_ca.make_all(certs)
        nginx = NginxPeer(os.path.join(gw.root.path, "peers", "nginx"), f"--certs={certs}")
        nginx.start()
        cls.closing.append(nginx.stop)
        cls.basic_url = f"http://127.0.0.1:{nginx.port}/basic"

        gw.install(polling_interval=1)
        for name in mailboxes:
            gw.add_entry(name, name, soap_url=None if name in ("signing", "plain")
                         else cls.basic_url)
            key = gateway.MAPPINGS_KEY + "\\" + name
            if name != "plain":
                gw.envoyreg("set", key, "SmtpUser", "sz", SMTP_USER)
                gw.envoyreg("set", key, "SmtpPassword", "sz", gw.protect(SMTP_PASSWORD))
            if name in ("basic", "wrong"):
                gw.envoyreg("set", key, "SoapAuth", "sz", "basic")
                gw.envoyreg("set", key, "SoapUser", "sz", SOAP_USER)
                password = SOAP_PASSWORD if name == "basic" else WRONG_PASSWORD
                gw.envoyreg("set", key, "SoapPassword", "sz", gw.protect(password))
            gw.mail(name, request(f"{name}@client.example", echo(f"to {name}")))
        with gw.run():
            cls.delivered = gw.wait_for_replies(3, timeout=30)
            cls.refused = gateway.wait_until(
                lambda: b"REPLY REFUSED BY SMTP SERVER" in (gw.transaction_log("plain") or b""),
                timeout=30)
        cls.syslog = gw.syslog.texts()
        cls.replies = {r["to"][0]: r for r in gw.replies()}

    def test_replies_go_out_signed_in_one_after_a_454(self):
        self.assertTrue(self.delivered, self.syslog)
        self.assertEqual(sorted(self.replies), ["basic@client.example", "signing@client.example",
                                                "wrong@client.example"])
        messages = self.gw.smtp.directory / "messages"
        for auth in sorted(messages.glob("*.auth")):
            self.assertEqual(auth.read_text(), f"PLAIN {SMTP_USER}\n", auth)
        self.assertEqual(len(list(messages.glob("*.auth"))), 3)
        # Each report names the server, the SMTP user and the entry's mailbox.
        deferred = (f"Error: SMTP server <127.0.0.1> cannot sign in <{SMTP_USER}> with PLAIN for "
                    "now (reply 454 4.7.0), for mailbox <")
        self.assertEqual(len([t for t in self.syslog if t.startswith(deferred)]), 1, self.syslog)
        for name in ("signing", "basic", "wrong"):
            signed = (f"Signed in to SMTP server <127.0.0.1> as <{SMTP_USER}> with PLAIN, "
                      f"for mailbox <{name}>.")
            self.assertEqual(self.syslog.count(signed), 1, (name, self.syslog))
        for name in ("signing", "basic", "wrong"):
            log = self.gw.transaction_log(name)
            self.assertEqual(log.count(f"FROM: <{name}@client.example>".encode()), 1, log)
            self.assertNotIn(b"ERROR: FAILED TO CONNECT TO SMTP SERVER", log)
            self.assertNotIn(b"REPLY REFUSED", log)

    def test_without_a_user_the_conversation_is_the_old_one(self):
        self.assertTrue(self.refused, self.gw.transaction_log("plain"))
        self.assertIn("Error: MAIL command fails on server <127.0.0.1> for mail from "
                      f"<{gateway.GATEWAY_ADDRESS}>.", self.syslog)

    def test_the_soap_service_gets_basic_credentials(self):
        self.assertIn(b"to basic", self.replies["basic@client.example"]["data"])
        log = self.gw.transaction_log("basic")
        self.assertIn(f"SERVICE: <{self.basic_url}>\n".encode(), log)
        wrong = self.gw.transaction_log("wrong")
        self.assertIn(f"SERVICE: <{self.basic_url}> ERROR: FAILED TO CONNECT TO SOAP SERVER "
                      "[ (401) HTTP Client Error: Unauthorized. ]".encode(), wrong)
        self.assertIn(b"ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED",
                      self.replies["wrong@client.example"]["data"])

    def test_no_secret_is_anywhere_in_the_clear(self):
        secrets = [SMTP_PASSWORD, SOAP_PASSWORD, WRONG_PASSWORD]
        for text in self.syslog:
            for secret in secrets:
                self.assertNotIn(secret, text)
        for path, data in self.gw.own_files().items():
            for secret in secrets:
                self.assertNotIn(secret.encode(), data, path)


if __name__ == "__main__":
    envoytest.main()
