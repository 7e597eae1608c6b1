"""OAuth 2.0 for the SMTP server and the SOAP service from end to end, with the tests'
authorisation server (tests/oauth/oauth_peer.py: oauth2-mock-server behind a front that checks
clients and answers RFC 7662 introspection).

envoyd's entry logs in to Dovecot with its password, gets one access token by the
client-credentials grant, signs in to aiosmtpd with it (OAUTHBEARER; the server introspects the
token) and sends it as a bearer token to the SOAP service behind nginx (auth_request, which
introspects it too). Then every token the server issued is expired behind envoyd's back: the
next SOAP call is refused with 401, fetches a fresh token once and goes on, and the SMTP
sign-in that follows uses that fresh token (one source for all the entry's connections). Syslog
is captured in a private mount namespace (needs root and bwrap).
"""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "session"))
sys.path.insert(0, os.path.join(HERE, "..", "oauth"))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
import oauth_peer  # noqa: E402
import peers  # noqa: E402
import test_ca  # noqa: E402

SKIP = envoytest.SyslogCapture.unavailable_reason() or (
    None if os.access("/usr/sbin/nginx", os.X_OK) else "nginx is not installed")
USER = "carol"
CLIENT_ID = "envoy-carol"
CLIENT_SECRET = "carol-client-s3cret"
SCOPE = "smtp soap"


class IntrospectingSmtpPeer(peers.SmtpPeer):
    def __init__(self, directory, *arguments):
        peers.Peer.__init__(self, directory, *arguments)


class NginxPeer(peers.Peer):
    script = "nginx_peer.py"


@unittest.skipIf(SKIP, SKIP)
class OAuthSignInGatewayTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        prefix, reason = oauth_peer.install_mock_server()
        if prefix is None:
            raise unittest.SkipTest(reason)
        cls.auth = oauth_peer.AuthServer({CLIENT_ID: (CLIENT_SECRET, USER)}).start()
        cls.closing.append(cls.auth.stop)
        introspection = cls.auth.introspection_url()
        gw.start_peers({USER: "carol-mailbox-pw"}, smtp=False)
        gw.smtp = IntrospectingSmtpPeer(os.path.join(gw.root.path, "peers", "smtp"),
                                        f"--auth={USER}:unused", f"--introspect={introspection}")
        gw.smtp.start()
        certs = tempfile.mkdtemp(prefix="envoy-auth-certs-")
        cls.closing.append(lambda: shutil.rmtree(certs, ignore_errors=True))
        test_ca.make_all(certs)
        cls.nginx = NginxPeer(os.path.join(gw.root.path, "peers", "nginx"), f"--certs={certs}",
                              f"--introspect={introspection}")
        cls.nginx.start()
        cls.closing.append(cls.nginx.stop)

        gw.install(polling_interval=1)
        gw.add_entry("carol", USER, soap_url=f"http://127.0.0.1:{cls.nginx.port}/bearer")
        key = gateway.MAPPINGS_KEY + "\\carol"
        for name, value in (("SmtpUser", USER), ("SmtpSignIn", "oauth2"), ("SoapAuth", "bearer"),
                            ("OAuthTokenUrl", cls.auth.token_url()),
                            ("OAuthClientId", CLIENT_ID), ("OAuthScope", SCOPE),
                            ("OAuthClientSecret", gw.protect(CLIENT_SECRET))):
            gw.envoyreg("set", key, name, "sz", value)

        with gw.run():
            gw.mail(USER, request("first@client.example", echo("first")))
            cls.first = gw.wait_for_replies(1, timeout=30)
            cls.requests_before_expiry = len(cls.auth.token_requests(CLIENT_ID))
            cls.auth.expire_all()
            gw.mail(USER, request("second@client.example", echo("second")))
            cls.second = gw.wait_for_replies(2, timeout=30)
        cls.syslog = gw.syslog.texts()
        cls.replies = {r["to"][0]: r for r in gw.replies()}

    def test_one_token_signs_in_to_both_and_a_refused_one_is_replaced_once(self):
        self.assertTrue(self.first and self.second, self.syslog)
        for address, text in (("first@client.example", b"first"),
                              ("second@client.example", b"second")):
            data = self.replies[address]["data"]
            self.assertIn(text, data)
            self.assertNotIn(b"ERROR", data)
        messages = self.gw.smtp.directory / "messages"
        for auth in sorted(messages.glob("*.auth")):
            self.assertEqual(auth.read_text(), f"OAUTHBEARER {USER}\n")
        self.assertEqual(len(list(messages.glob("*.auth"))), 2)
        # One token for SMTP and SOAP (the same scope), and one more after the expiry, when the
        # SOAP service refused the first.
        self.assertEqual(self.requests_before_expiry, 1, self.auth.token_requests())
        self.assertEqual(len(self.auth.token_requests(CLIENT_ID)), 2, self.auth.token_requests())
        signed = (f"Signed in to SMTP server <127.0.0.1> as <{USER}> with OAUTHBEARER, "
                  f"for mailbox <{USER}>.")
        # Told once for the server and user, not at every reply (the SMTP server took the
        # token both times).
        self.assertEqual(self.syslog.count(signed), 1, self.syslog)
        self.assertFalse([t for t in self.syslog if "refused the sign-in" in t], self.syslog)
        verdicts = (self.gw.root.path + "/peers/nginx/introspection.log")
        with open(verdicts) as f:
            self.assertEqual(f.read().split(), ["active", "inactive", "active"])
        log = self.gw.transaction_log("carol")
        self.assertEqual(log.count(b"SERVICE: <"), 2, log)
        self.assertNotIn(b"ERROR", log)

    def test_no_secret_or_token_is_anywhere_in_the_clear(self):
        with self.auth.lock:
            secrets = [CLIENT_SECRET] + list(self.auth.issued)
        files = self.gw.own_files()
        for secret in secrets:
            for text in self.syslog:
                self.assertNotIn(secret, text)
            for path, data in files.items():
                self.assertNotIn(secret.encode(), data, path)


if __name__ == "__main__":
    unittest.main()
