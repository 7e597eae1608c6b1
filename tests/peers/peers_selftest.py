"""Checks that the peer launchers start, answer and stop, as the Python tests use them."""

import os
import pathlib
import poplib
import smtplib
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import peers  # noqa: E402


class PeersSelfTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="envoy-peers-")
        os.chmod(self.scratch.name, 0o755)  # Dovecot's auth process reads the users file
        self.dir = pathlib.Path(self.scratch.name)

    def tearDown(self):
        self.scratch.cleanup()

    def test_dovecot_serves_and_deletes(self):
        with peers.DovecotPeer(self.dir / "pop", {"bob": "bob-pw"}) as pop:
            pop.add_message("bob", b"Subject: one\r\n\r\n.dot\r\n")
            client = poplib.POP3("127.0.0.1", pop.port, timeout=5)
            client.user("bob")
            client.pass_("bob-pw")
            self.assertEqual(client.stat()[0], 1)
            self.assertEqual(client.retr(1)[1], [b"Subject: one", b"", b".dot"])
            client.dele(1)
            client.quit()
            self.assertEqual(pop.waiting("bob"), [])
        self.assertIsNone(pop.process)

    def test_smtp_keeps_exact_bytes_and_rejects(self):
        with peers.SmtpPeer(self.dir / "smtp", reject=["nobody@example.com"]) as smtp:
            client = smtplib.SMTP("127.0.0.1", smtp.port, timeout=5)
            client.helo("me")
            refused = client.sendmail("a@example.org", ["b@example.com", "nobody@example.com"],
                                      b"Subject: x\r\n\r\n.\r\nend\r\n")
            client.quit()
            self.assertIn("nobody@example.com", refused)
            self.assertEqual(smtp.messages(), [{"from": "a@example.org", "to": ["b@example.com"],
                                                "data": b"Subject: x\r\n\r\n.\r\nend\r\n",
                                                "client": "127.0.0.1"}])

    def test_soap_answers_and_faults(self):
        envelope = ('<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
                    ' xmlns:t="urn:envoy:test"><soapenv:Body><t:{0}><t:text>hi</t:text></t:{0}>'
                    '</soapenv:Body></soapenv:Envelope>')
        with peers.SoapPeer(self.dir / "soap") as soap:
            url = f"http://127.0.0.1:{soap.port}{soap.path}"
            request = urllib.request.Request(url, envelope.format("Echo").encode(),
                                             {"Content-Type": "text/xml; charset=utf-8"})
            with urllib.request.urlopen(request, timeout=5) as answer:
                self.assertEqual(answer.status, 200)
                self.assertIn(b"EchoResponse", answer.read())
            request = urllib.request.Request(url, envelope.format("Fail").encode(),
                                             {"Content-Type": "text/xml; charset=utf-8"})
            with self.assertRaises(urllib.error.HTTPError) as fault:
                urllib.request.urlopen(request, timeout=5)
            self.assertEqual(fault.exception.code, 500)
            self.assertIn(b"Fault", fault.exception.read())


if __name__ == "__main__":
    unittest.main()
