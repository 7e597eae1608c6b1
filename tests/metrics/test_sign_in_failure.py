"""A mailbox whose server will not sign it in fails like one that cannot be reached: real
Dovecot refusing a wrong POP3 password, and its IMAP server offering no OAuth mechanism to an
entry that signs in with OAuth; envoyd with MetricsListen, and Debian's prometheus scraping it
and evaluating the documented alert rules. The status says so, the metrics say so, and the
mailbox-failing rule matches (it is pending; its ten minutes are the unit test's concern)."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import gateway  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
import prometheus  # noqa: E402
from test_prometheus import alert_rules  # noqa: E402

SKIP = prometheus.unavailable_reason()
WRONG_POP3 = "Orders"         # a POP3 entry with a wrong password
NO_MECHANISM = "Carol-Imap"   # an IMAP entry that signs in with OAuth, which the server lacks
GOOD = "bob"                  # an entry that works, for contrast


@unittest.skipIf(SKIP, SKIP)
class SignInFailureTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        gw.start_peers({"orders": "orders-secret", "carol": "carol-secret",
                        "bob": "bob-secret"}, imap=True)
        cls.metrics_port = gateway.free_port()
        gw.install(polling_interval=1)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MetricsListen", "sz",
                    f"127.0.0.1:{cls.metrics_port}")
        gw.add_entry(WRONG_POP3, "orders", password="not-the-password")
        gw.add_entry(NO_MECHANISM, "carol", pop_host="imap://127.0.0.1",
                     pop_port=gw.dovecot.imap_port())
        key = gateway.MAPPINGS_KEY + "\\" + NO_MECHANISM
        for name, value in (("MailboxSignIn", "oauth2"),
                            ("OAuthTokenUrl", f"http://127.0.0.1:{gateway.free_port()}/token"),
                            ("OAuthClientId", "envoy-carol"), ("OAuthScope", "imap"),
                            ("OAuthClientSecret", gw.protect("carol-client-secret"))):
            gw.envoyreg("set", key, name, "sz", value)
        gw.add_entry(GOOD, "bob")

        cls.prom = prometheus.Prometheus(envoytest.scratch_dir("envoy-prometheus-"),
                                         [f"127.0.0.1:{cls.metrics_port}"],
                                         rules=alert_rules()).start()
        cls.closing.append(cls.prom.stop)
        cls.service = gw.run(syslog=False).__enter__()
        cls.closing.append(lambda: cls.service.__exit__(None, None, None))
        prom = cls.prom
        failing = ('ALERTS{alertname="EnvoyMailboxFailing"}')
        cls.alerted = prom.wait_until(
            lambda: {labels["mailbox"] for labels, _ in prom.query(failing)} >=
            {WRONG_POP3, NO_MECHANISM}, timeout=90)
        cls.alerts = prom.query(failing)
        cls.last_poll = {labels["mailbox"]: value for labels, value in
                         prom.query("envoy_mailbox_last_poll_success")}
        cls.failures = {(labels["server"], labels["reason"]): value for labels, value in
                        prom.query("envoy_connection_failures_total")}
        result = subprocess.run([envoytest.program("envoyctl"), "status", "--json"],
                                env=gw.root.env(), capture_output=True, text=True, timeout=60)
        cls.status_json = result.stdout
        result = subprocess.run([envoytest.program("envoyctl"), "status"],
                                env=gw.root.env(), capture_output=True, text=True, timeout=60)
        cls.status_text = result.stdout

    def test_the_mailbox_failing_alert_matches_both_and_not_the_good_one(self):
        self.assertTrue(self.alerted, self.alerts)
        mailboxes = {labels["mailbox"]: labels["alertstate"] for labels, _ in self.alerts}
        self.assertEqual(set(mailboxes), {WRONG_POP3, NO_MECHANISM})
        self.assertEqual(set(mailboxes.values()), {"pending"})

    def test_last_poll_success_is_zero_for_a_refused_sign_in(self):
        self.assertEqual(self.last_poll, {WRONG_POP3: 0, NO_MECHANISM: 0, GOOD: 1})

    def test_the_connection_failures_carry_the_sign_in_reason(self):
        pop3 = f"127.0.0.1:{self.gw.dovecot.port}"
        imap = f"127.0.0.1:{self.gw.dovecot.imap_port()}"
        self.assertGreaterEqual(self.failures.get((pop3, "signin"), 0), 1, self.failures)
        self.assertGreaterEqual(self.failures.get((imap, "signin"), 0), 1, self.failures)

    def test_status_names_the_state_the_reason_and_since_when(self):
        entries = {m["mailbox"]: m for m in json.loads(self.status_json)}
        for name, reason in ((WRONG_POP3, "password rejected"),
                             (NO_MECHANISM, "no usable sign-in mechanism")):
            with self.subTest(name):
                m = entries[name]
                self.assertEqual(m["last_outcome"], reason)
                # A session caught in the middle of its next poll says "polling".
                self.assertIn(m["state"], ("signing in failed", "polling"))
                self.assertIsInstance(m["failing_since"], int)
                self.assertLessEqual(m["failing_since"], m["last_poll"])
        self.assertEqual(entries[GOOD]["last_outcome"], "ok")
        self.assertIsNone(entries[GOOD]["failing_since"])
        line = next(line for line in self.status_text.splitlines()
                    if line.startswith(WRONG_POP3 + " "))
        self.assertRegex(line, r"^Orders  (signing in failed|polling) since \S+ \S+Z"
                               r"( \(password rejected\))?  last poll ")


if __name__ == "__main__":
    unittest.main()
