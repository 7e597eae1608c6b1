"""envoyd's metrics as a real Prometheus sees them: envoyd with MetricsListen, real Dovecot,
SOAP and SMTP peers, and Debian's prometheus scraping every second. The SMTP server is down
first, so the replies wait in the queue, then up, so that they drain; every number is read back
through Prometheus's query API. A scrape passes `promtool check metrics`."""

import json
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


SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))


def sample(text, name):
    """The value of the sample `name` (with its labels, as written) in a scrape, or None."""
    for line in text.decode().splitlines():
        if line.startswith(name + " "):
            return float(line[len(name) + 1:])
    return None


class GivenUpTest(gateway.SharedGateway, unittest.TestCase):
    """ReplyGiveUpSeconds 0 and no SMTP server: each reply is given up at its first attempt,
    and nothing is queued (scraped directly: no Prometheus needed)."""

    @classmethod
    def _set_up(cls):
        gw = cls.gw
        gw.start_peers({"dave": "dave-secret"}, smtp=False)
        cls.metrics_port = gateway.free_port()
        gw.install(polling_interval=1, reply_give_up=0)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MetricsListen", "sz",
                    f"127.0.0.1:{cls.metrics_port}")
        gw.add_entry("dave", "dave", smtp_port=gateway.free_port())
        for i in range(2):
            gw.mail("dave", request(f"d{i}@client.example", echo(f"dave {i}")))
        cls.service = gw.run(syslog=False).__enter__()
        cls.closing.append(lambda: cls.service.__exit__(None, None, None))
        cls.text = b""

        def given_up():
            try:
                cls.text = scrape(cls.metrics_port)[1]
            except OSError:
                return False
            return sample(cls.text, 'envoy_replies_total{mailbox="dave",outcome="given_up"}') == 2
        cls.seen = gateway.wait_until(given_up, timeout=60, step=0.2)

    def test_each_reply_is_given_up_once_and_none_is_queued(self):
        self.assertTrue(self.seen, self.text.decode())
        for name, want in [
                ('envoy_requests_total{mailbox="dave",outcome="answered"}', 2),
                ('envoy_replies_total{mailbox="dave",outcome="temporary_failure"}', 0),
                ('envoy_replies_total{mailbox="dave",outcome="delivered"}', 0),
                ('envoy_queued_replies{mailbox="dave"}', 0)]:
            self.assertEqual(sample(self.text, name), want, name)


def served_families(text):
    """{name: type} of the families a scrape declares."""
    families = {}
    for line in text.decode().splitlines():
        if line.startswith("# TYPE "):
            name, kind = line[len("# TYPE "):].split()
            families[name] = kind
    return families


def family_of(name, families):
    """The family a sample name belongs to (a histogram's _bucket, _sum, _count)."""
    for suffix in ("_bucket", "_sum", "_count"):
        base = name[:-len(suffix)]
        if name.endswith(suffix) and families.get(base) == "histogram":
            return base
    return name


def dashboard_expressions():
    with open(os.path.join(SOURCE_DIR, "docs", "grafana", "envoy.json")) as f:
        dashboard = json.load(f)
    return [target["expr"] for panel in dashboard["panels"] for target in panel["targets"]]


def alert_rules():
    """The rules of docs/metrics.md: the yaml block after its "## Alert rules" heading."""
    with open(os.path.join(SOURCE_DIR, "docs", "metrics.md")) as f:
        text = f.read()
    section = text[text.index("## Alert rules"):]
    return section.split("```yaml\n", 1)[1].split("```", 1)[0]


# The alert rules against made-up series: the old reply fires at once, the failing mailbox only
# after ten minutes, and a healthy mailbox never.
ALERT_RULE_TESTS = """rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'envoy_oldest_queued_reply_age_seconds{instance="gw:9469",job="envoy",mailbox="alice"}'
        values: '3000 3540 3601 3660'
      - series: 'envoy_oldest_queued_reply_age_seconds{instance="gw:9469",job="envoy",mailbox="bob"}'
        values: '0 0 0 0'
      - series: 'envoy_mailbox_last_poll_success{instance="gw:9469",job="envoy",mailbox="alice"}'
        values: '1 0 0 0 0 0 0 0 0 0 0 0 0 0'
      - series: 'envoy_mailbox_last_poll_success{instance="gw:9469",job="envoy",mailbox="bob"}'
        values: '1 1 1 1 1 1 1 1 1 1 1 1 1 1'
    alert_rule_test:
      - eval_time: 1m
        alertname: EnvoyReplyQueuedOverAnHour
        exp_alerts: []
      - eval_time: 2m
        alertname: EnvoyReplyQueuedOverAnHour
        exp_alerts:
          - exp_labels: {severity: warning, instance: "gw:9469", mailbox: alice}
            exp_annotations:
              summary: "A reply of mailbox alice has waited for over an hour"
              description: "The SMTP server has not taken it since its first attempt; see envoyctl queue."
      - eval_time: 10m
        alertname: EnvoyMailboxFailing
        exp_alerts: []
      - eval_time: 11m
        alertname: EnvoyMailboxFailing
        exp_alerts:
          - exp_labels: {severity: warning, instance: "gw:9469", job: envoy, mailbox: alice}
            exp_annotations:
              summary: "Mailbox alice has failed to poll for ten minutes"
              description: "See envoy_connection_failures_total and the system log (journalctl -t envoyd)."
"""


@unittest.skipIf(SKIP, SKIP)
class AlertRulesTest(unittest.TestCase):
    def test_the_documented_rules_check_and_fire_when_they_should(self):
        scratch = envoytest.scratch_dir("envoy-alerts-")
        self.addCleanup(envoytest.remove_scratch, scratch)
        with open(os.path.join(scratch, "rules.yml"), "w") as f:
            f.write(alert_rules())
        with open(os.path.join(scratch, "rules_test.yml"), "w") as f:
            f.write(ALERT_RULE_TESTS)
        for command in (["check", "rules", "rules.yml"], ["test", "rules", "rules_test.yml"]):
            result = subprocess.run([prometheus.PROMTOOL, *command], cwd=scratch,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class DashboardFileTest(unittest.TestCase):
    def test_the_dashboard_is_json_with_a_query_in_every_panel(self):
        with open(os.path.join(SOURCE_DIR, "docs", "grafana", "envoy.json")) as f:
            dashboard = json.load(f)
        self.assertTrue(dashboard["panels"])
        for panel in dashboard["panels"]:
            with self.subTest(panel["title"]):
                self.assertTrue(panel["targets"])
                for target in panel["targets"]:
                    self.assertIn("envoy_", target["expr"])
        self.assertEqual(len({panel["id"] for panel in dashboard["panels"]}),
                         len(dashboard["panels"]))


# The scheduler's part of the status line between what it polls and the totals: the sessions
# working, waiting for a worker and idle, which change from tick to tick.
SESSION_COUNTS = r"\d+ working, \d+ waiting, \d+ idle"


def wait_for_status(run, pattern, after=0, timeout=30):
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
    # What the test sends: alice gets four requests that are answered (the reply to one of them
    # is refused for good once the SMTP server is up), one that is not MIME (an error reply)
    # and an automatic response (no reply); bob gets two answered ones.
    SENT = {
        "alice": {"answered": 4, "error_reply": 1, "refused": 1, "set_aside": 0},
        "bob": {"answered": 2, "error_reply": 0, "refused": 0, "set_aside": 0},
    }
    QUEUED = 7
    REPLIES = 6
    REJECTED = "rejected@client.example"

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
        gw.mail("alice", request(cls.REJECTED, echo("refused for good")))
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
            lambda: prom.value("sum(envoy_queued_replies)") == cls.QUEUED and
            (prom.value("max(envoy_oldest_queued_reply_age_seconds)") or 0) >= 2)
        cls.while_down = {
            "requests": prom.query("envoy_requests_total"),
            "temporary": prom.value('sum(envoy_replies_total{outcome="temporary_failure"})'),
            "failures": prom.query("envoy_connection_failures_total"),
            "spooled": prom.value("sum(envoy_spooled_requests)"),
        }
        cls.status_down = wait_for_status(
            cls.service, rf"Polling 2 mailboxes every 1 s; {SESSION_COUNTS}; {cls.QUEUED} replies "
            r"queued, oldest \d+s; 0 requests set aside")
        cls.scrape_down = scrape(cls.metrics_port)

        # SMTP up on the port the entries name: the queue drains.
        smtp = peers.SmtpPeer(os.path.join(gw.root.path, "peers", "smtp"), reject=[cls.REJECTED])
        smtp.arguments.append(f"--port={cls.smtp_port}")
        gw.smtp = smtp.start()
        seen = len(cls.service.notify.lines())
        cls.drained = prom.wait_until(
            lambda: prom.value("sum(envoy_queued_replies)") == 0 and
            prom.value('sum(envoy_replies_total{outcome="delivered"})') == cls.REPLIES and
            prom.value('sum(envoy_replies_total{outcome="permanent_failure"})') == 1)
        cls.status_up = wait_for_status(
            cls.service,
            rf"Polling 2 mailboxes every 1 s; {SESSION_COUNTS}; 0 replies queued; 0 requests set "
            r"aside",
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
        self.assertGreaterEqual(self.while_down["temporary"], self.QUEUED)
        self.assertEqual(self.while_down["spooled"], 0, "queued requests are not spooled ones")
        self.assertTrue(self.drained, self.prom.query("envoy_replies_total"))
        self.assertEqual(len(self.gw.replies()), self.REPLIES, "each reply once")
        self.assertEqual(self.prom.value("max(envoy_oldest_queued_reply_age_seconds)"), 0)
        self.assertEqual(self.prom.value("sum(envoy_spooled_requests)"), 0)
        self.assertEqual(self.prom.value(
            'envoy_replies_total{mailbox="alice",outcome="permanent_failure"}'), 1)
        self.assertEqual(self.prom.value('sum(envoy_replies_total{outcome="given_up"})'), 0)
        # The range shows the fall: the peak while SMTP was down, 0 at the end.
        self.assertEqual(self.prom.value("max_over_time(sum(envoy_queued_replies)[5m:1s])"),
                         self.QUEUED)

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
        # Six requests reached the SOAP service; each reply went out (or was refused) in a
        # conversation of its own, after at least one failed conversation per mailbox.
        self.assertEqual(self.prom.value("envoy_soap_call_duration_seconds_count"), 6)
        self.assertGreaterEqual(self.prom.value("envoy_smtp_conversation_duration_seconds_count"),
                                self.QUEUED + 2)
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

    def test_the_dashboard_parses_in_prometheus_and_names_only_served_metrics(self):
        families = served_families(self.scrape_down[1])
        expressions = dashboard_expressions()
        self.assertGreater(len(expressions), 5)
        for expression in expressions:
            with self.subTest(expression):
                self.prom.query(expression)  # raises when Prometheus refuses it
                for name in re.findall(r"\benvoy_[a-z_]+", expression):
                    self.assertIn(family_of(name, families), families)

    def test_the_documented_metrics_are_the_served_ones(self):
        with open(os.path.join(SOURCE_DIR, "docs", "metrics.md")) as f:
            documented = set(re.findall(r"^\| `(envoy_[a-z_]+)` \|", f.read(), re.M))
        self.assertEqual(documented, set(served_families(self.scrape_down[1])))

    def test_the_status_line_carries_the_totals(self):
        self.assertIsNotNone(self.status_down, self.service.notify.lines())
        self.assertIsNotNone(self.status_up, self.service.notify.lines())


if __name__ == "__main__":
    envoytest.main()
