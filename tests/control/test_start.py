"""What envoyd holds at a start, as it tells it and acts on it: with an hour between polls, a
request the last run left in the spool is answered at once (no tick, no `envoyctl poll`), and
replies left queued are counted in the metrics and the status line from the first status line
after READY on. Real Dovecot, SOAP and SMTP (aiosmtpd, behind the relay of test_envoyctl)."""

import os
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_envoyctl import ControlGateway, MAILBOX, daemon_answers, journal_record  # noqa: E402
import gateway  # noqa: E402
from gateway import echo, request, wait_until  # noqa: E402
import envoytest  # noqa: E402


def give_spool(gw):
    envoytest.give_to_daemon(gw.spool)
    for name in os.listdir(gw.spool):
        envoytest.give_to_daemon(os.path.join(gw.spool, name))


class RecoveryAtStartTest(unittest.TestCase):
    def test_spooled_requests_are_answered_at_the_start_without_a_tick(self):
        table = [
            # (state of the record, why)
            (b"s", "spooled, not yet processed"),
            (b"1", "in hand once at a crash: processed again"),
        ]
        for state, why in table:
            with self.subTest(why), ControlGateway() as gw:
                sender = "left@client.example"
                os.makedirs(gw.spool, mode=0o700)
                with open(os.path.join(gw.spool, "00000000000000000001.poll"), "wb") as f:
                    f.write(journal_record(state, request(sender, echo("left behind"))))
                give_spool(gw)
                gw.relay.up(gw.smtp.port)
                with gw.run(syslog=False) as run:
                    self.assertTrue(wait_until(lambda: len(gw.replies()) == 1, timeout=30),
                                    "answered before the first tick (an hour away)")
                    self.assertIn(b"left behind", gw.replies()[0]["data"])
                    self.assertEqual(gw.recipients(), [sender])
                    self.assertTrue(daemon_answers(gw))
                    self.assertEqual(gw.status()["spooled"] + gw.status()["in_hand"], 0)
                    self.assertEqual(run.stop(), 0)


class QueueCountsAtStartTest(unittest.TestCase):
    def test_the_first_status_line_and_scrape_count_the_queued_replies(self):
        with ControlGateway() as gw:
            metrics_port = gateway.free_port()
            gw.envoyreg("set", gateway.PRODUCT_KEY, "MetricsListen", "sz",
                        f"127.0.0.1:{metrics_port}")
            gw.send_requests(2)
            with gw.run(syslog=False) as run:  # the SMTP server is down
                self.assertTrue(daemon_answers(gw))
                gw.ok("poll")
                self.assertTrue(wait_until(lambda: gw.status()["queued"] == 2, timeout=30))
                self.assertEqual(run.stop(), 0)
            with gw.run(syslog=False) as run:
                self.assertIsNotNone(run.notify.wait_for("READY=1", timeout=30))
                self.assertTrue(wait_until(
                    lambda: any(line.startswith("STATUS=Polling") for line in run.notify.lines()),
                    timeout=30))
                lines = run.notify.lines()
                status = [line for line in lines if line.startswith("STATUS=Polling")]
                self.assertTrue(status, lines)
                self.assertIn("; 2 replies queued, oldest ", status[0])
                with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics",
                                            timeout=10) as answer:
                    scrape = answer.read().decode()
                self.assertIn(f'envoy_queued_replies{{mailbox="{MAILBOX}"}} 2\n', scrape)
                self.assertTrue(daemon_answers(gw))
                self.assertEqual(gw.status()["queued"], 2)
                self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main()
