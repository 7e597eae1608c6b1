"""Shared-library filters that crash or hang, and an executable filter that prints 1 GiB, under
the installed envoyd: each costs the one request it was given (the sender gets the filter error
reply), while envoyd, the next request of the same mailbox and a mailbox beside them are served
as usual. The filter that prints 1 GiB costs envoyd little memory: what it printed up to the bound
on an answer waits on disk."""

import email
import email.policy
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
from gateway import echo, request  # noqa: E402

INTRO = "The SOAP request message you sent was not successfully processed.\r\n\r\n"
FAILED = "ERROR: INPUT MSG FILTER PROCESSING FAILED"
# The bound is for the normal build; the whole daemon stays well below the 256 MiB an answer may
# hold.
PEAK_RSS_BELOW_KIB = 128 * 1024
GIGABYTE_FILTER = """#!/usr/bin/python3
import sys
chunk = b"g" * 65536
for _ in range(16384):
    sys.stdout.buffer.write(chunk)
"""


def under_sanitizer(pid):
    """AddressSanitizer's quarantine of freed blocks and ThreadSanitizer's shadow memory count in
    the RSS."""
    with open(f"/proc/{pid}/maps") as maps:
        text = maps.read()
        return "libtsan" in text or "libasan" in text


class FilterHostTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        users = {name: f"{name}-secret-pw"
                 for name in ("a-crash", "b-hang", "c-main", "d-gigabyte")}
        gw.start_peers(users)
        gw.install(polling_interval=1)
        # The probe library crashes on a message that starts with "crash" and never returns on
        # one that starts with "hang"; anything else it answers unchanged.
        library = gw.test_filter("libprobe_filter.so")
        gw.register_filter("Test.Crash", "InprocServer", library)
        gw.register_filter("Test.Hang", "InprocServer", library, time_limit=1)
        gw.add_entry("a-crash", "a-crash", input_filter="Test.Crash")
        gw.add_entry("b-hang", "b-hang", input_filter="Test.Hang")
        gw.add_entry("c-main", "c-main")
        gigabyte = os.path.join(gw.root.path, "filters", "gigabyte")
        os.makedirs(os.path.dirname(gigabyte), exist_ok=True)
        with open(gigabyte, "w") as f:
            f.write(GIGABYTE_FILTER)
        os.chmod(gigabyte, 0o755)
        gw.register_filter("Test.Gigabyte", "LocalServer", gigabyte)
        gw.add_entry("d-gigabyte", "d-gigabyte", input_filter="Test.Gigabyte")
        gw.mail("a-crash", request("crash@client.example", "crash"))
        gw.mail("a-crash", request("after@client.example", echo("after the crash")))
        gw.mail("b-hang", request("hang@client.example", "hang"))
        gw.mail("c-main", request("main@client.example", echo("beside")))
        gw.mail("d-gigabyte", request("gigabyte@client.example", echo("to be drowned")))

        with gw.run() as run:
            cls.pid = run.program_pid()
            start = time.monotonic()
            cls.all_replied = gw.wait_for_replies(5, timeout=60)
            cls.seconds = time.monotonic() - start
            cls.peak_rss_kib = gateway.peak_rss_kib(cls.pid)
            cls.sanitized = under_sanitizer(cls.pid)
            cls.same_pid = run.program_pid() == cls.pid
            cls.exit_status = run.stop()
            cls.stderr = run.stderr
        cls.by_recipient = {}
        for reply in gw.replies():
            for rcpt in reply["to"]:
                cls.by_recipient.setdefault(rcpt, []).append(
                    email.message_from_bytes(reply["data"], policy=email.policy.compat32))

    def body(self, address):
        replies = self.by_recipient.get(address, [])
        self.assertEqual(len(replies), 1, f"one reply to {address}: {sorted(self.by_recipient)}")
        payload = replies[0].get_payload(decode=True)
        return payload.decode(replies[0].get_content_charset() or "ascii")

    def test_envoyd_outlives_its_filters(self):
        self.assertTrue(self.all_replied, f"{len(self.gw.replies())} replies")
        self.assertTrue(self.same_pid, "envoyd was not restarted")
        self.assertEqual(self.exit_status, 0, self.stderr)
        # The hang never returns and the crash never answers: all five replies (within the
        # wait's ceiling) show that the time limit and the crash ended them.
        sys.stderr.write(f"  five replies after {self.seconds:.1f} s\n")

    def test_crash_and_hang_cost_their_request_only(self):
        for address in ("crash@client.example", "hang@client.example",
                        "gigabyte@client.example"):
            with self.subTest(address):
                self.assertEqual(self.body(address).rstrip("\r\n"), INTRO + FAILED)
        self.assertIn("after the crash", self.body("after@client.example"))
        self.assertIn("beside", self.body("main@client.example"))
        log = self.gw.transaction_log("a-crash")
        self.assertIn(b"FROM: <crash@client.example>", log)
        self.assertIn(b" ERROR: INPUT MSG FILTER PROCESSING FAILED.", log)

    def test_an_answer_of_1_gib_costs_little_memory(self):
        self.assertIn(b"FROM: <gigabyte@client.example>", self.gw.transaction_log("d-gigabyte"))
        sys.stderr.write(f"  peak RSS of envoyd {self.peak_rss_kib / 1024:.1f} MiB\n")
        if self.sanitized:
            self.skipTest("resident memory says nothing under a sanitizer")
        self.assertLess(self.peak_rss_kib, PEAK_RSS_BELOW_KIB)


if __name__ == "__main__":
    envoytest.main()
