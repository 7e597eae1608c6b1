"""Reply header lines stay within 998 octets, so an SMTP server that enforces the line limit
takes the reply: real Dovecot, aiosmtpd (which refuses a DATA line over 1,000 octets) and the
SOAP service.

Run by /usr/bin/python3.
"""

import email
import email.policy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
from gateway import echo, request  # noqa: E402


class LongSubjectTest(unittest.TestCase):
    def test_a_subject_folded_over_long_lines_comes_back_folded_and_unchanged(self):
        # The request's Subject is folded over two lines of about 615 octets; unfolded, the
        # reply's Subject line would be over 1,200 octets.
        first, second = "s" * 600 + " first", "t" * 600 + " second"
        folded = first + "\r\n " + second
        with gateway.Gateway() as gw:
            gw.start_peers({"long": "long-secret-pw"})
            gw.install(polling_interval=1)
            gw.add_entry("long", "long")
            gw.mail("long", request("long@client.example", echo("x"), subject=folded))
            with gw.run():
                replied = gw.wait_for_replies(1, timeout=30)
            self.assertTrue(replied, gw.transaction_log("long"))
            raw = gw.replies()[0]["data"]
        head = raw.split(b"\r\n\r\n", 1)[0]
        for line in head.split(b"\r\n"):
            self.assertLessEqual(len(line), 998, line[:60])
        reply = email.message_from_bytes(raw, policy=email.policy.compat32)
        unfolded = reply["Subject"].replace("\r\n", "")
        self.assertEqual(unfolded, first + " " + second)


if __name__ == "__main__":
    envoytest.main()
