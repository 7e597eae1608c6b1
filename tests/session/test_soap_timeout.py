"""A SOAP service slower than SoapTimeoutSeconds: the request gets the error reply, and both the
reply and the transaction record name the time-out with the configured seconds, not a failed
connection. The error reply keeps its fixed text whole and adds the time-out on a line after
it. Real Dovecot, SMTP (aiosmtpd) and SOAP (spyne) peers; the service's Slow operation
takes 5 s, the setting is 2 s."""

import email
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import envelope, request  # noqa: E402

TIMED_OUT = "the SOAP service did not answer within 2 seconds"


class SoapTimeoutTest(gateway.SharedGateway, unittest.TestCase):
    @classmethod
    def _set_up(cls):
        gw = cls.gw
        gw.start_peers({"slow": "slow-secret"})
        gw.install(polling_interval=1)
        gw.envoyreg("set", gateway.PRODUCT_KEY, "SoapTimeoutSeconds", "dword", "2")
        gw.add_entry("slow", "slow")
        gw.mail("slow", request("late@client.example", envelope("Slow", "ms", "5000")))
        with gw.run(syslog=False):
            cls.answered = gw.wait_for_replies(1, timeout=60)

    def test_the_reply_and_the_record_name_the_time_out(self):
        self.assertTrue(self.answered)
        reply = email.message_from_bytes(self.gw.replies()[0]["data"])
        body = reply.get_payload(decode=True).decode()
        self.assertEqual(body.rstrip("\r\n"), "The SOAP request message you sent was not successfully processed."
                               "\r\n\r\nERROR: ATTEMPT TO CALL SOAP SERVICE FAILED\r\n" + TIMED_OUT)
        log = self.gw.transaction_log("slow").decode()
        self.assertIn(f"ERROR: FAILED TO CONNECT TO SOAP SERVER [ {TIMED_OUT} ]", log)
        self.assertNotIn("Attempt to make HTTP Connection failed.", log)


if __name__ == "__main__":
    unittest.main()
