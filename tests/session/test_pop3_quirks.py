"""POP3 servers with quirks, played by real Dovecot behind a proxy that answers one command
itself: a server without TOP (a request over MaxRequestSize ahead of a small one), and one that
answers UIDL with a one-line +OK. envoyd is restarted between polls: each case runs two starts
of several polls each, and checks what was answered, what stays on the server and what the
system log says."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402
from pop3_proxy import Pop3Proxy  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)

SKIP = envoytest.SyslogCapture.unavailable_reason()
SIZE_LIMIT = 8192
POLLS_AFTER = 2.5  # seconds of further polls (PollingInterval 1) after the replies are in


@unittest.skipIf(SKIP, SKIP)
class Pop3QuirksTest(unittest.TestCase):
    def gateway_behind(self, refuse, refusal):
        gw = gateway.Gateway()
        self.addCleanup(gw.close)
        gw.start_peers({"quirk": "quirk-secret"})
        gw.install(polling_interval=1)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MaxRequestSize", "dword", str(SIZE_LIMIT))
        proxy = Pop3Proxy(gw.dovecot.port)
        self.addCleanup(proxy.close)
        proxy.refuse = {refuse}
        proxy.refusal = refusal
        gw.add_entry("quirk", "quirk", pop_port=proxy.port)
        return gw, proxy

    def run_once(self, gw, replies):
        """One start of envoyd until `replies` replies are in and a few polls more; the system
        log of this start."""
        if gw.syslog is not None:  # the last start's capture gives way to a new one
            gw.syslog.close()
            os.unlink(os.path.join(gw.root.path, "log"))
        with gw.run() as run:
            self.assertTrue(gw.syslog.wait_for("Service started", timeout=30))
            self.assertTrue(gw.wait_for_replies(replies, timeout=30), gw.replies())
            time.sleep(POLLS_AFTER)
            self.assertEqual(run.stop(timeout=30), 0, run.stderr)
        gw.syslog.wait_for("Service stopped", timeout=30)
        texts = gw.syslog.texts()
        self.assertFalse([t for t in texts if t.startswith("Failed to make POP connection")],
                         texts)
        return texts

    def test_without_top_a_large_request_stays_and_the_mail_behind_it_is_answered(self):
        gw, proxy = self.gateway_behind("TOP 1 0", b"-ERR not offered\r\n")
        gw.mail("quirk", request("big@client.example", echo("x" * (2 * SIZE_LIMIT))))
        gw.mail("quirk", request("small@client.example", echo("small")))
        kept = ("Error: msg 1 (", ") is over the size limit for mailbox <quirk> at server "
                "<127.0.0.1>, and the server refused TOP, so its sender cannot be answered; it "
                "stays on the server.")

        def reports(texts):
            return [t for t in texts if t.startswith(kept[0]) and t.endswith(kept[1])]

        first = self.run_once(gw, 1)
        self.assertEqual(len(reports(first)), 1, "reported once, not at every poll")
        self.assertEqual(len(gw.waiting("quirk")), 1, "the large request stays on the server")
        gw.mail("quirk", request("after@client.example", echo("after the restart")))
        second = self.run_once(gw, 2)
        # A new start knows nothing of the last one's reports: once more, then quiet.
        self.assertEqual(len(reports(second)), 1, second)
        self.assertEqual(sorted(r["to"][0] for r in gw.replies()),
                         ["after@client.example", "small@client.example"])
        self.assertEqual(len(gw.waiting("quirk")), 1)
        self.assertIn("refused TOP 1 0", proxy.events())

    def test_a_one_line_uidl_answer_costs_the_ids_of_that_conversation_only(self):
        gw, proxy = self.gateway_behind("UIDL", b"+OK\r\n")
        for n in range(2):
            gw.mail("quirk", request(f"r{n}@client.example", echo(f"request {n}")))
        unusable = ("Error: unusable UIDL answer for mailbox <quirk> from server <127.0.0.1>: "
                    "a one-line answer where a listing was due; the mail is fetched without "
                    "unique ids.")
        first = self.run_once(gw, 2)
        self.assertIn(unusable, first)
        self.assertEqual(gw.waiting("quirk"), [])
        gw.mail("quirk", request("r2@client.example", echo("request 2")))
        second = self.run_once(gw, 3)
        self.assertIn(unusable, second)
        self.assertEqual(sorted(r["to"][0] for r in gw.replies()),
                         [f"r{n}@client.example" for n in range(3)], "each answered once")
        self.assertEqual(gw.waiting("quirk"), [])
        self.assertIn("refused UIDL", proxy.events())


if __name__ == "__main__":
    envoytest.main(verbosity=2)
