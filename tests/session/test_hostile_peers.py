"""One bad peer costs one mailbox, never the gateway. Beside a healthy mailbox (real Dovecot,
SMTP and SOAP peers), a second entry, first in name order, meets a scripted peer that stalls,
trickles, sends without end or closes early: a POP3 server in the middle of RETR, a SOAP
service, an SMTP server after DATA. Each case checks that the healthy mailbox is answered as
if nothing were wrong, that SIGTERM ends envoyd while the hostile peer still holds on, that the
peak memory stays small, and what was deleted on the server. The hostile peers never let go by
themselves, so a gateway that one of them held up would answer nothing and never stop: the
waits for the replies and for the exit are ceilings, and the times are printed, not asserted
(bench/e2e/run_stop_bench.py measures the stop)."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
import hostile_peers  # noqa: E402
from gateway import echo, request  # noqa: E402

HEALTHY_REQUESTS = 3
PEAK_RSS_BELOW_KIB = 256 * 1024


def under_sanitizer(pid):
    """ThreadSanitizer's shadow memory and AddressSanitizer's quarantine of freed blocks count
    in the RSS; the bound is for the normal build."""
    with open(f"/proc/{pid}/maps") as maps:
        text = maps.read()
        return "libtsan" in text or "libasan" in text


class HostilePeerTest(unittest.TestCase):
    def run_beside(self, configure, engaged):
        """Runs envoyd with the healthy entry and the hostile one `configure(gw)` adds; waits
        until `engaged()` (the hostile peer is at its point) and the healthy replies are in,
        then stops. Returns (seconds until the healthy replies, seconds the stop took, peak RSS
        in KiB, the gateway)."""
        gw = gateway.Gateway()
        self.addCleanup(gw.close)
        gw.start_peers({"healthy": "healthy-secret", "victim": "victim-secret"})
        gw.install(polling_interval=1)
        configure(gw)
        gw.add_entry("b-healthy", "healthy")
        for n in range(HEALTHY_REQUESTS):
            gw.mail("healthy", request(f"h{n}@client.example", echo(f"healthy {n}")))
        with gw.run(syslog=False) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1", timeout=20))
            started = time.monotonic()
            self.assertTrue(gw.wait_for_replies(HEALTHY_REQUESTS, timeout=30), gw.replies())
            healthy_after = time.monotonic() - started
            # The hostile entry's run goes on beside the healthy one's: on a busy machine the
            # healthy replies can all be in before it reaches its peer.
            reached_by = time.monotonic() + 30
            while not engaged() and time.monotonic() < reached_by:
                time.sleep(0.05)
            self.assertTrue(engaged(), "the hostile peer was never reached")
            time.sleep(0.5)  # well inside the hostile conversation
            rss = gateway.peak_rss_kib(run.program_pid())
            rss_bound = None if under_sanitizer(run.program_pid()) else PEAK_RSS_BELOW_KIB
            stop_started = time.monotonic()
            status = run.stop(timeout=30)
            stop_took = time.monotonic() - stop_started
            self.assertEqual(status, 0, run.stderr)
        self.assertEqual(sorted(r["to"][0] for r in gw.replies()),
                         [f"h{n}@client.example" for n in range(HEALTHY_REQUESTS)])
        self.assertEqual(gw.waiting("healthy"), [], "the healthy mailbox is emptied")
        if rss_bound is not None:
            self.assertLess(rss, rss_bound)
        sys.stderr.write(f"  healthy answered after {healthy_after:.2f} s, stop {stop_took:.2f} s, "
                         f"peak RSS {rss / 1024:.1f} MiB\n")
        return healthy_after, stop_took, rss, gw

    def test_pop3_servers_that_misbehave_in_the_middle_of_retr(self):
        cases = [
            ("stalls", hostile_peers.stall),
            ("trickles one byte every 0.5 s", hostile_peers.trickle),
            ("sends endless short lines", hostile_peers.endless_lines),
            ("sends one endless line", hostile_peers.endless_line),
            ("closes early", hostile_peers.close_early),
        ]
        for name, behaviour in cases:
            with self.subTest(peer=name):
                peer = hostile_peers.ScriptedPeer(hostile_peers.pop3_script(behaviour))
                self.addCleanup(peer.close)
                self.run_beside(
                    lambda gw: gw.add_entry("a-hostile", "hostile", password="any",
                                            pop_port=peer.port),
                    lambda: peer.wait_for("RETR 1"))
                commands = [c.split(" ")[0].upper() for c in peer.commands()]
                self.assertNotIn("DELE", commands, "the server keeps its mail")
                self.assertNotIn("QUIT", commands, "the conversation is abandoned, not ended")

    def test_a_line_of_a_gibibyte_costs_envoyd_a_piece_of_it(self):
        """One line of 1 GiB in a message, under a size limit that it outgrows (768 MiB): the
        line goes to the spool as it arrives, the conversation ends at the limit without DELE or
        QUIT, and envoyd's peak memory stays under 256 MiB."""
        gibibyte = 1 << 30
        sent = []
        done = threading.Event()

        def one_long_line(link):
            link.send("+OK\r\nSubject: one line of a gibibyte\r\nX-Line: ")
            chunk = b"q" * 65536
            total = 0
            try:
                while total < gibibyte:
                    link.send(chunk)
                    total += len(chunk)
                link.send(b"\r\n.\r\n")
            finally:
                sent.append(total)
                done.set()

        peer = hostile_peers.ScriptedPeer(hostile_peers.pop3_script(one_long_line))
        self.addCleanup(peer.close)
        gw = gateway.Gateway()
        self.addCleanup(gw.close)
        gw.start_peers({"healthy": "healthy-secret"})
        gw.install(polling_interval=1)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "MaxRequestSize", "dword", str(768 << 20))
        gw.add_entry("a-hostile", "hostile", password="any", pop_port=peer.port)
        with gw.run(syslog=False) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1", timeout=20))
            self.assertTrue(done.wait(timeout=240), "the line was never cut off")
            rss = gateway.peak_rss_kib(run.program_pid())
            sanitized = under_sanitizer(run.program_pid())
            self.assertEqual(run.stop(timeout=30), 0, run.stderr)
        self.assertLess(sent[0], gibibyte, "cut off at the size limit")
        commands = [c.split(" ")[0].upper() for c in peer.commands()]
        self.assertIn("RETR", commands)
        self.assertNotIn("DELE", commands, "the server keeps its mail")
        self.assertNotIn("QUIT", commands, "the conversation is abandoned, not ended")
        sys.stderr.write(f"  {sent[0] / (1 << 20):.0f} MiB of one line sent, envoyd's peak RSS "
                         f"{rss / 1024:.1f} MiB\n")
        if not sanitized:
            self.assertLess(rss, PEAK_RSS_BELOW_KIB)

    def test_soap_and_smtp_peers_that_never_answer_hold_only_their_request(self):
        cases = [
            ("SOAP service takes the request and says nothing", "soap",
             hostile_peers.http_silent),
            ("SOAP service trickles its answer", "soap", hostile_peers.http_trickle),
            ("SMTP server says nothing after DATA", "smtp",
             hostile_peers.smtp_silent_after_data),
        ]
        for name, role, behaviour in cases:
            with self.subTest(peer=name):
                peer = hostile_peers.ScriptedPeer(behaviour)
                self.addCleanup(peer.close)

                def configure(gw, role=role, peer=peer):
                    gw.mail("victim", request("v@client.example", echo("victim")))
                    if role == "soap":
                        gw.add_entry("a-hostile", "victim",
                                     soap_url=f"http://127.0.0.1:{peer.port}/soap")
                    else:
                        gw.add_entry("a-hostile", "victim", smtp_port=peer.port)

                engaged = (lambda: peer.connections > 0) if role == "soap" else \
                    (lambda: peer.wait_for("DATA"))
                _, _, _, gw = self.run_beside(configure, engaged)
                self.assertEqual(gw.waiting("victim"), [], "taken from the server before QUIT")
                spool = os.path.join(gw.root.path, "var", "spool", "envoyd", "a-hostile")
                self.assertEqual(gateway.spooled_requests(spool), 1,
                                 "the request in hand stays spooled for the next start")


if __name__ == "__main__":
    envoytest.main(verbosity=2)
