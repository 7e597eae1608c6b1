"""envoyd's metrics as a real Prometheus sees them: envoyd with MetricsListen, real Dovecot,
SOAP and SMTP peers, and Debian's prometheus scraping every second. The SMTP server is down
first, so the replies wait in the queue, then up, so that they drain; every number is read back
through Prometheus's query API. A scrape passes `promtool check metrics`."""

import os
import re
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402
import prometheus  # noqa: E402

SKIP = prometheus.unavailable_reason()


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        return answer.headers.get("Content-Type"), answer.read()


def wait_for_status(run, pattern, after=0, timeout=10):
    """The first STATUS line after the first `after` lines that matches `pattern` whole, once
    one has arrived; None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in run.notify.lines()[after:]:
            if line.startswith("STATUS=") and re.fullmatch(pattern, line[len("STATUS="):]):
                return line
        time.sleep(0.1)
    return None


@unittest.skipIf(SKIP, SKIP)
class PrometheusScrapeTest(gateway.SharedGateway, unittest.TestCase):
    # What the test sends: alice gets three requests that are answered, one that is not MIME
    # (an error reply) and an automatic response (no reply); bob gets two answered ones.
    SENT = {
        "alice": {"answered": 3, "error_reply": 1, "refused": 1, "set_aside": 0},
        "bob": {"answered": 2, "error_reply": 0, "refused": 0, "set_aside": 0},
    }
    REPLIES = 6

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        gw.start_peers({"alice": "alice-secret", "bob": "bob-secret"}, smtp=False)
        cls.smtp_port = gateway.free_port()
        cls.metrics_port = gateway.free_port()
        gw.install(polling_interval=1)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "ReplyMaxBackoffSeconds", "dword", "1")
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MetricsListen", "sz",
                    f"127.0.0.1:{cls.metrics_port}")
        for name in ("alice", "bob"):
            gw.add_entry(name, name, smtp_port=cls.smtp_port)
        for i in range(3):
            gw.mail("alice", request(f"a{i}@client.example", echo(f"alice {i}")))
        gw.mail("alice", request("notmime@client.example", echo("x"), drop=["MIME-Version"]))
        gw.mail("alice", request("auto@client.example", echo("x"),
                                 headers={"Auto-Submitted": "auto-replied"}))
        for i in range(2):
            gw.mail("bob", request(f"b{i}@client.example", echo(f"bob {i}")))

        cls.prom = prometheus.Prometheus(envoytest.scratch_dir("envoy-prometheus-"),
                                         [f"127.0.0.1:{cls.metrics_port}"]).start()
        cls.closing.append(cls.prom.stop)
        cls.service = gw.run(syslog=False).__enter__()
        cls.closing.append(lambda: cls.service.__exit__(None, None, None))
        prom = cls.prom

        # SMTP down: every reply waits in the queue.
        cls.queued_seen = prom.wait_until(
            lambda: prom.value("sum(envoy_queued_replies)") == cls.REPLIES and
            (prom.value("max(envoy_oldest_queued_reply_age_seconds)") or 0) >= 2)
        cls.while_down = {
            "requests": prom.query("envoy_requests_total"),
            "temporary": prom.value('sum(envoy_replies_total{outcome="temporary_failure"})'),
            "failures": prom.query("envoy_connection_failures_total"),
            "spooled": prom.value("sum(envoy_spooled_requests)"),
        }
        cls.status_down = wait_for_status(
            cls.service, rf"Polling 2 mailboxes every 1 s; {cls.REPLIES} replies queued, oldest "
            r"\d+s; 0 requests set aside")
        cls.scrape_down = scrape(cls.metrics_port)

        # SMTP up on the port the entries name: the queue drains.
        smtp = peers.SmtpPeer(os.path.join(gw.root.path, "peers", "smtp"))
        smtp.arguments.append(f"--port={cls.smtp_port}")
        gw.smtp = smtp.start()
        seen = len(cls.service.notify.lines())
        cls.drained = prom.wait_until(
            lambda: prom.value("sum(envoy_queued_replies)") == 0 and
            prom.value('sum(envoy_replies_total{outcome="delivered"})') == cls.REPLIES)
        cls.status_up = wait_for_status(
            cls.service, "Polling 2 mailboxes every 1 s; 0 replies queued; 0 requests set aside",
            after=seen)

    def test_requests_by_mailbox_and_outcome_match_what_was_sent(self):
        self.assertTrue(self.queued_seen, self.prom.query("envoy_queued_replies"))
        counted = {}
        for labels, value in self.while_down["requests"]:
            counted.setdefault(labels["mailbox"], {})[labels["outcome"]] = value
        self.assertEqual(counted, self.SENT)
        # And nothing counted twice once the replies went out.
        again = {}
        for labels, value in self.prom.query("envoy_requests_total"):
            again.setdefault(labels["mailbox"], {})[labels["outcome"]] = value
        self.assertEqual(again, self.SENT)

    def test_queue_gauges_rise_while_smtp_is_down_and_fall_when_it_drains(self):
        self.assertTrue(self.queued_seen)
        self.assertGreaterEqual(self.while_down["temporary"], self.REPLIES)
        self.assertEqual(self.while_down["spooled"], 0, "queued requests are not spooled ones")
        self.assertTrue(self.drained, self.prom.query("envoy_replies_total"))
        self.assertEqual(len(self.gw.replies()), self.REPLIES, "each reply once")
        self.assertEqual(self.prom.value("max(envoy_oldest_queued_reply_age_seconds)"), 0)
        self.assertEqual(self.prom.value("sum(envoy_spooled_requests)"), 0)
        for outcome in ("permanent_failure", "given_up"):
            self.assertEqual(self.prom.value(f'sum(envoy_replies_total{{outcome="{outcome}"}})'),
                             0, outcome)
        # The range shows the fall: the peak while SMTP was down, 0 at the end.
        self.assertEqual(self.prom.value("max_over_time(sum(envoy_queued_replies)[5m:1s])"),
                         self.REPLIES)

    def test_connection_failures_name_the_smtp_server_and_reason(self):
        failures = {(labels["server"], labels["reason"]): value
                    for labels, value in self.while_down["failures"]}
        self.assertEqual(set(failures), {(f"127.0.0.1:{self.smtp_port}", "refused")})
        self.assertGreaterEqual(failures[(f"127.0.0.1:{self.smtp_port}", "refused")], 1)

    def test_polls_and_durations_are_recorded(self):
        for name in ("alice", "bob"):
            self.assertGreater(
                self.prom.value(f'envoy_polls_total{{mailbox="{name}",outcome="ok"}}'), 1)
            self.assertEqual(
                self.prom.value(f'envoy_polls_total{{mailbox="{name}",outcome="failed"}}'), 0)
            self.assertEqual(
                self.prom.value(f'envoy_mailbox_last_poll_success{{mailbox="{name}"}}'), 1)
        # Five requests reached the SOAP service; each reply went out in a conversation of its
        # own, after at least one failed conversation per mailbox.
        self.assertEqual(self.prom.value("envoy_soap_call_duration_seconds_count"), 5)
        self.assertGreaterEqual(self.prom.value("envoy_smtp_conversation_duration_seconds_count"),
                                self.REPLIES + 2)
        self.assertGreater(self.prom.value("envoy_poll_duration_seconds_count"), 2)
        self.assertEqual(self.prom.value(
            'sum(envoy_poll_duration_seconds_bucket{le="+Inf"}) - '
            'sum(envoy_poll_duration_seconds_count)'), 0)
        self.assertEqual(self.prom.value("envoy_mailboxes"), 2)
        info = self.prom.query("envoy_build_info")
        self.assertEqual(len(info), 1)
        self.assertRegex(info[0][0]["version"], r"^\d+\.\d+\.\d+$")

    def test_a_scrape_passes_promtool(self):
        content_type, body = self.scrape_down
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        for text in (body, scrape(self.metrics_port)[1]):
            result = subprocess.run([prometheus.PROMTOOL, "check", "metrics"], input=text,
                                    capture_output=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout + result.stderr, b"")

    def test_the_status_line_carries_the_totals(self):
        self.assertIsNotNone(self.status_down, self.service.notify.lines())
        self.assertIsNotNone(self.status_up, self.service.notify.lines())


if __name__ == "__main__":
    unittest.main()
