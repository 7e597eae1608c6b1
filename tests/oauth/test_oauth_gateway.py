"""The mailbox login by OAuth 2.0 from end to end: envoyd, registered and configured with
envoyreg, logs in to real Dovecot (POP3 and IMAP, its oauth2 passdb validating each token by
introspection) with access tokens from the tests' authorisation server (oauth_peer.py:
oauth2-mock-server signing, a front checking clients, refresh tokens and introspection).

Covered: a good token for each protocol and each mechanism (the token endpoint http:// to
loopback, and https:// verified with the test CA as TlsCaFile); a token for another mailbox,
refused; an expired token, fetched again; a wrong client secret, reported; a token endpoint
that quotes the Authorization header and the secret, none of it in the logs; the token endpoint
down, costing only its entry; a rotated refresh token, stored protected and used at the next
start; 1,000 requests over IMAP with one token request. Syslog is captured in a private mount
namespace (needs root and bwrap); the npm package is installed on first use (skipped when the
registry cannot be reached)."""

import base64
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import gateway  # noqa: E402
import oauth_peer  # noqa: E402
from gateway import MAPPINGS_KEY, echo, request  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402
import test_ca  # noqa: E402

SKIP = envoytest.SyslogCapture.unavailable_reason()
SCOPE = "https://mail.example/.default"

# client id -> (secret, the user its tokens are for)
CLIENTS = {
    "envoy-alice": ("alice-client-s3cret", "alice"),
    "envoy-bob": ("bob-client-s3cret", "bob"),
    "envoy-carol": ("carol-client-s3cret", "carol"),
    "envoy-erin": ("erin-client-s3cret", "erin"),
    "envoy-frank": (None, "frank"),  # a public client: the refresh-token grant, no secret
    "envoy-many": ("many-client-s3cret", "many"),
    "envoy-stranger": ("stranger-client-s3cret", "alice"),  # alice's tokens, given to bob
    "envoy-grace": ("grace-client/s3cret+x", "grace"),  # refused by an endpoint that echoes
}
ECHOING = ("envoy-grace",)


def free_port():
    return gateway.free_port()


class OAuthGateway(gateway.SharedGateway):
    """A gateway whose Dovecot logs in by OAuth only, and the authorisation server."""

    MECHANISMS = "xoauth2,oauthbearer"
    USERS = ()
    HTTPS = False  # the token endpoint over HTTPS, verified with the test CA as TlsCaFile

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        prefix, reason = oauth_peer.install_mock_server()
        if prefix is None:
            raise unittest.SkipTest(reason)
        tls = None
        if cls.HTTPS:
            certs = test_ca.make_all(os.path.join(gw.root.path, "certs"))
            tls = (f"{certs}/good.pem", f"{certs}/good.key")
        cls.auth = oauth_peer.AuthServer(CLIENTS, tls=tls, echoing=ECHOING).start()
        cls.closing.append(cls.auth.stop)
        gw.users = {user: f"{user}-mailbox-pw" for user in cls.USERS}
        gw.dovecot = oauth_peer.OAuthDovecotPeer(
            os.path.join(gw.root.path, "peers", "dovecot"), cls.USERS,
            cls.auth.introspection_url(), cls.MECHANISMS).start()
        gw.smtp = peers.SmtpPeer(os.path.join(gw.root.path, "peers", "smtp")).start()
        gw.soap = peers.SoapPeer(os.path.join(gw.root.path, "peers", "soap")).start()
        gw.install(polling_interval=1, tls_ca_file=f"{certs}/ca.pem" if cls.HTTPS else None)
        cls._configure()

    @classmethod
    def oauth_entry(cls, name, mailbox, client_id, *, secret=None, imap=False, token_url=None,
                    refresh_token=None, **fields):
        gw = cls.gw
        if imap:
            fields.update(pop_host="imap://127.0.0.1", pop_port=gw.dovecot.imap_port())
        gw.add_entry(name, mailbox, **fields)
        key = MAPPINGS_KEY + "\\" + name
        gw.envoyreg("set", key, "MailboxSignIn", "sz", "oauth2")
        gw.envoyreg("set", key, "OAuthTokenUrl", "sz",
                    token_url or cls.auth.token_url(https=cls.HTTPS))
        gw.envoyreg("set", key, "OAuthClientId", "sz", client_id)
        gw.envoyreg("set", key, "OAuthScope", "sz", SCOPE)
        secret = CLIENTS[client_id][0] if secret is None else secret
        if secret:
            gw.envoyreg("set", key, "OAuthClientSecret", "sz", gw.protect(secret))
        if refresh_token:
            gw.envoyreg("set", key, "OAuthRefreshToken", "sz", gw.protect(refresh_token))

    def replies_to(self, address):
        return [r for r in self.gw.replies() if any(address in to for to in r["to"])]

    def assert_no_secret_anywhere(self, texts, extra=()):
        """No client secret, access token or refresh token in the system log or in any file of
        the gateway's own (the store keeps its secrets protected)."""
        secrets = [s for s, _ in CLIENTS.values() if s] + list(extra)
        with self.auth.lock:
            secrets += list(self.auth.issued) + list(self.auth.refresh.values())
        files = self.gw.own_files()
        for secret in secrets:
            for text in texts:
                self.assertNotIn(secret, text)
            for path, data in files.items():
                self.assertNotIn(secret.encode(), data, path)


@unittest.skipIf(SKIP, SKIP)
class XOAuth2Test(OAuthGateway, unittest.TestCase):
    """A good token for each protocol, with the one mechanism Dovecot offers."""

    MECHANISMS = "xoauth2"
    USERS = ("alice", "bob")

    @classmethod
    def _configure(cls):
        gw = cls.gw
        cls.oauth_entry("alice-pop3", "alice", "envoy-alice")
        cls.oauth_entry("bob-imap", "bob", "envoy-bob", imap=True)
        gw.mail("alice", request("a@client.example", echo("over POP3")))
        gw.mail("bob", request("b@client.example", echo("over IMAP")))
        with gw.run() as run:
            run.notify.wait_for("READY=1", timeout=20)
            cls.answered = gw.wait_for_replies(2, timeout=30)
            cls.exit_status = run.stop()
        cls.syslog_texts = gw.syslog.texts()

    def test_each_protocol_logs_in_with_a_token(self):
        self.assertTrue(self.answered, self.syslog_texts)
        self.assertEqual(len(self.replies_to("a@client.example")), 1)
        self.assertEqual(len(self.replies_to("b@client.example")), 1)
        log = self.gw.dovecot.log()
        mechanism = self.MECHANISMS.upper()
        self.assertIn(f"pop3-login: Info: Login: user=<alice>, method={mechanism}", log)
        self.assertIn(f"imap-login: Info: Login: user=<bob>, method={mechanism}", log)
        self.assertFalse([t for t in self.syslog_texts if t.startswith("Error")],
                         self.syslog_texts)
        self.assertEqual(len(self.auth.token_requests("envoy-alice")), 1)
        self.assertEqual(self.exit_status, 0)
        self.assert_no_secret_anywhere(self.syslog_texts)


class OAuthBearerTest(XOAuth2Test):
    """The same with OAUTHBEARER, and the token endpoint at an https:// address."""

    MECHANISMS = "oauthbearer"
    HTTPS = True


@unittest.skipIf(SKIP, SKIP)
class FailuresTest(OAuthGateway, unittest.TestCase):
    """One run, one entry for each way a token fails, beside two that work: each failure is
    reported for its own mailbox and costs no other entry its requests."""

    USERS = ("alice", "bob", "carol", "dave", "erin", "grace")

    @classmethod
    def _configure(cls):
        gw = cls.gw
        cls.oauth_entry("grace", "grace", "envoy-grace")
        cls.oauth_entry("alice", "alice", "envoy-alice")
        cls.oauth_entry("bob", "bob", "envoy-stranger")  # alice's tokens for bob's mailbox
        cls.oauth_entry("carol", "carol", "envoy-carol", secret="not-carols-secret",
                        imap=True)
        cls.oauth_entry("dave", "dave", "envoy-stranger",
                        token_url=f"http://127.0.0.1:{free_port()}/token")
        cls.oauth_entry("erin", "erin", "envoy-erin")
        for user in ("alice", "bob", "carol", "dave", "erin", "grace"):
            gw.mail(user, request(f"{user}@client.example", echo(f"for {user}")))
        with gw.run() as run:
            run.notify.wait_for("READY=1", timeout=20)
            cls.first = gw.wait_for_replies(2, timeout=30)
            # Every token issued so far expires; envoyd still holds them for an hour. The next
            # polls are refused, fetch again and log in; then the next requests come.
            cls.auth.expire_all()
            cls.fetched_again = gateway.wait_until(
                lambda: all(len([g for g in cls.auth.token_requests(c) if g[2] == "ok"]) >= 2
                            for c in ("envoy-alice", "envoy-erin")), timeout=30)
            gw.mail("alice", request("alice2@client.example", echo("alice again")))
            gw.mail("erin", request("erin2@client.example", echo("erin again")))
            cls.second = gw.wait_for_replies(4, timeout=30)
            time.sleep(1.5)  # a few more polls of the failing entries
            cls.exit_status = run.stop()
        cls.syslog_texts = gw.syslog.texts()

    def test_the_working_entries_are_answered(self):
        self.assertTrue(self.first and self.second, self.syslog_texts)
        for address in ("alice", "alice2", "erin", "erin2"):
            self.assertEqual(len(self.replies_to(f"{address}@client.example")), 1, address)
        self.assertEqual(len(self.gw.replies()), 4)
        self.assertEqual(self.exit_status, 0)

    def test_an_expired_token_is_fetched_again_once(self):
        self.assertTrue(self.fetched_again, (self.auth.token_requests(), self.syslog_texts))

        for client_id, user in (("envoy-erin", "erin"), ("envoy-alice", "alice")):
            grants = [g for g in self.auth.token_requests(client_id) if g[2] == "ok"]
            self.assertEqual(len(grants), 2, (client_id, grants))
        # POP3 polls every second, each poll a login with the same token.
        self.assertGreater(self.auth.logins("alice"), 3)
        flags = {envoytest.UNPROVEN_SENDERS.format(name) for name in ("erin", "alice")}
        for text in set(self.syslog_texts) - flags:  # the start-up report names each entry
            self.assertNotIn("<erin>", text)
            self.assertNotIn("<alice>", text)

    def test_a_token_for_another_mailbox_is_refused(self):
        self.assertIn("Error: access token rejected for mailbox <bob> at server <127.0.0.1> "
                      "(OAUTHBEARER, invalid_token).", self.syslog_texts)
        self.assertEqual(len(self.gw.waiting("bob")), 1)
        self.assertFalse(self.replies_to("bob@client.example"))

    def test_a_wrong_client_secret_is_reported(self):
        self.assertIn("Error: no access token for mailbox <carol> at server <127.0.0.1>: the token "
                      "endpoint <127.0.0.1> refused: invalid_client (Client authentication "
                      "failed).", self.syslog_texts)
        self.assertEqual(len(self.gw.waiting("carol")), 1)

    def test_the_token_endpoint_down_costs_only_its_entry(self):
        self.assertIn("Error: no access token for mailbox <dave> at server <127.0.0.1>: the token "
                      "endpoint <127.0.0.1> cannot be reached.", self.syslog_texts)
        self.assertEqual(len(self.gw.waiting("dave")), 1)

    def test_an_endpoint_that_echoes_the_request_gets_no_secret_into_the_logs(self):
        self.assertIn("Error: no access token for mailbox <grace> at server <127.0.0.1>: the token "
                      "endpoint <127.0.0.1> refused: invalid_client (you sent Authorization: "
                      "[secret] with the secret [secret]).", self.syslog_texts)
        self.assertEqual(len(self.gw.waiting("grace")), 1)
        # The Basic value and the form-encoded secret are nowhere either.
        basic = base64.b64encode(b"envoy-grace:grace-client%2Fs3cret%2Bx").decode()
        self.assert_no_secret_anywhere(self.syslog_texts,
                                       extra=[basic, "grace-client%2Fs3cret%2Bx"])

    def test_no_secret_is_shown(self):
        self.assert_no_secret_anywhere(self.syslog_texts, extra=["not-carols-secret"])


@unittest.skipIf(SKIP, SKIP)
class RotationTest(OAuthGateway, unittest.TestCase):
    """The refresh-token grant with a server that rotates its refresh tokens: the new one is
    stored, protected, and the next start uses it (the old one is refused by then)."""

    USERS = ("frank",)
    FIRST = "frank-refresh-token-one"

    @classmethod
    def _configure(cls):
        gw = cls.gw
        cls.auth.set_refresh_token("envoy-frank", cls.FIRST)
        cls.oauth_entry("frank", "frank", "envoy-frank", refresh_token=cls.FIRST, imap=True)
        key = MAPPINGS_KEY + "\\frank"
        cls.stored_before = gw.envoyreg("query", key, "OAuthRefreshToken")
        # What the store holds when Dovecot first sees the new access token: envoyd uses it only
        # after the rotated refresh token is stored.
        cls.stored_at_first_use = []

        def at_use(user):
            if user == "frank" and not cls.stored_at_first_use:
                cls.stored_at_first_use.append(gw.envoyreg("query", key, "OAuthRefreshToken"))
        cls.auth.on_introspect = at_use
        gw.mail("frank", request("f1@client.example", echo("first start")))
        with gw.run() as run:
            run.notify.wait_for("READY=1", timeout=20)
            cls.first = gw.wait_for_replies(1, timeout=30)
            run.stop()
        cls.rotated = cls.auth.refresh_token("envoy-frank")
        cls.stored_after = gw.envoyreg("query", key, "OAuthRefreshToken")
        gw.mail("frank", request("f2@client.example", echo("second start")))
        # The second start reports to the same capture.
        with envoytest.ServiceRun(gw.root, [envoytest.program("envoyd")], syslog=gw.syslog) as run:
            run.notify.wait_for("READY=1", timeout=20)
            cls.second = gw.wait_for_replies(2, timeout=30)
            run.stop()
        cls.syslog_texts = gw.syslog.texts()

    def test_the_rotated_token_is_stored_protected_and_used_at_the_next_start(self):
        self.assertTrue(self.first and self.second, self.syslog_texts)
        grants = self.auth.token_requests("envoy-frank")
        self.assertEqual([g[1:] for g in grants],
                         [("refresh_token", "ok"), ("refresh_token", "ok")], grants)
        self.assertNotEqual(self.rotated, self.FIRST)
        self.assertNotEqual(self.stored_after, self.stored_before)
        self.assertEqual(self.stored_at_first_use, [self.stored_after])
        self.assertNotIn(self.FIRST, self.stored_after)
        self.assertNotIn(self.rotated, self.stored_after)
        self.assert_no_secret_anywhere(self.syslog_texts, extra=[self.FIRST])


@unittest.skipIf(SKIP, SKIP)
class ManyRequestsTest(OAuthGateway, unittest.TestCase):
    """1,000 requests over IMAP, with a token lifetime of an hour, take one token request."""

    USERS = ("many",)
    COUNT = 1000

    @classmethod
    def _configure(cls):
        gw = cls.gw
        sinks_program = os.path.join(gw.build_dir, "bench", "e2e", "e2e_sinks")
        fields = {}
        if gw.build_dir and os.access(sinks_program, os.X_OK):
            sys.path.insert(0, os.path.join(os.environ["ENVOY_SOURCE_DIR"], "bench", "e2e"))
            from run_e2e_bench import Sinks
            cls.sinks = Sinks(sinks_program)
            cls.closing.append(cls.sinks.close)
            fields = {"soap_url": f"http://127.0.0.1:{cls.sinks.http_port}/soap",
                      "smtp_port": cls.sinks.smtp_port, "log": False}
        else:
            cls.sinks = None
        cls.oauth_entry("many", "many", "envoy-many", imap=True, **fields)
        half = cls.COUNT // 2
        for n in range(half):
            gw.mail("many", request(f"c{n}@client.example", echo(f"many {n}")))
        with gw.run() as run:
            ready = run.notify.wait_for("READY=1", timeout=20)
            cls.answered = cls.wait_for(half)
            # The rest arrive while the session waits in IDLE.
            for n in range(half, cls.COUNT):
                gw.mail("many", request(f"c{n}@client.example", echo(f"many {n}")))
            cls.answered = cls.answered and cls.wait_for(cls.COUNT)
            cls.took = time.monotonic() - ready
            run.stop()
        cls.syslog_texts = gw.syslog.texts()
        sys.stderr.write(f"  {cls.COUNT} requests over IMAP in {cls.took:.1f} s, "
                         f"{len(cls.auth.token_requests('envoy-many'))} token request(s)\n")

    @classmethod
    def wait_for(cls, count, timeout=120):
        if cls.sinks is not None:
            try:
                cls.sinks.wait_for(count, timeout=timeout)
                return True
            except RuntimeError:
                return False
        return cls.gw.wait_for_replies(count, timeout=timeout)

    def test_one_token_request_for_all_requests(self):
        self.assertTrue(self.answered, self.syslog_texts[-20:])
        self.assertEqual(len(self.auth.token_requests("envoy-many")), 1)
        self.assertGreaterEqual(self.auth.logins("many"), 1)
        self.assertEqual(self.gw.waiting("many"), [])


if __name__ == "__main__":
    envoytest.main()
