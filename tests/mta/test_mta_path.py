"""Who may call a service, through a real receiving MTA: mails signed, unsigned or forged are
sent to Postfix, whose OpenDKIM and OpenDMARC milters write Authentication-Results; Postfix
delivers them over LMTP into Dovecot, which envoyd polls (entries with SenderProof=authres
trusting the MTA's id). A proven sender is answered (to From when Reply-To is not proven); every
other request reaches neither the SOAP service nor the SMTP server, and leaves one record saying
why. An MTA without the header_checks line that drops incoming results passes a forgery on:
envoyd refuses it and reports the missing rule once.

Runs in namespaces of its own (tests/mta/mta.py); skipped when not root."""

import os
import re
import smtplib
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import mta  # noqa: E402

REASON = mta.unavailable_reason()
if __name__ == "__main__" and REASON is None:
    mta.enter_namespaces([sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


import gateway  # noqa: E402
import peers  # noqa: E402
from gateway import echo, request  # noqa: E402
# The mail signer, the report's text and the record reader of the end-to-end sender-proof test.
from test_sender_proof import DKIM_MAIL, FORGED_REPORT, summaries  # noqa: E402

# What a forger writes: the MTA's own id, and a pass for the From domain.
FORGED_RESULTS = f"{mta.AUTHSERV_ID}; dmarc=pass header.from=alice.test"
NO_DMARC_PASS = "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)"


def sign(keys, mail, domain="alice.test"):
    return subprocess.run(["/usr/bin/python3", DKIM_MAIL, "sign", keys, "rsa-sha256",
                           "relaxed/relaxed", "sel1", domain], input=mail, check=True,
                          capture_output=True).stdout


def dns_records(keys):
    out = subprocess.run(["/usr/bin/python3", DKIM_MAIL, "keys", keys], check=True,
                         capture_output=True, text=True).stdout
    rsa = dict(line.split(" ", 1) for line in out.splitlines())["rsa"]
    return [("sel1._domainkey.alice.test", rsa), ("sel1._domainkey.mallory.test", rsa),
            ("_dmarc.alice.test", "v=DMARC1; p=reject"),
            ("_dmarc.mallory.test", "v=DMARC1; p=reject")]


@unittest.skipIf(REASON, REASON)
class MtaPathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get(mta.INSIDE) != "1":
            raise unittest.SkipTest("run as a program: it enters namespaces of its own")
        cls.gw = gateway.Gateway()
        cls.chain = None
        try:
            cls._run()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _run(cls):
        gw = cls.gw
        gw.users = {"strict": "strict-secret-pw", "lax": "lax-secret-pw"}
        peer_dir = os.path.join(gw.root.path, "peers")
        keys = os.path.join(gw.root.path, "keys")
        os.makedirs(keys)
        # The namespace's network first (its loopback is down until then); Dovecot makes the
        # LMTP socket that Postfix delivers to.
        dovecot = peers.DovecotPeer(os.path.join(peer_dir, "dovecot"), gw.users, lmtp=True)
        cls.chain = mta.Mta(os.path.join(gw.root.path, "mta"), dns_records(keys),
                            str(dovecot.lmtp_socket())).start()
        gw.dovecot = dovecot.start()
        gw.smtp = peers.SmtpPeer(os.path.join(peer_dir, "smtp")).start()
        gw.soap = peers.SoapPeer(os.path.join(peer_dir, "soap")).start()
        if not cls.chain.wait_for_milters():
            raise AssertionError("the milters do not start\n" + cls.chain.log_tail())
        gw.install(polling_interval=1)
        for name in gw.users:
            gw.add_entry(name, name)
            key = gateway.MAPPINGS_KEY + "\\" + name
            gw.envoyreg("set", key, "AuthServId", "sz", mta.AUTHSERV_ID)
            gw.envoyreg("set", key, "SenderProof", "sz", "authres")

        def mail(sender, text, headers=None):
            return request(sender, echo(text), headers=headers)

        # (text, the mail as its sender sends it, answered to, its record)
        answered = "FROM: <{}> TO: <%s> SERVICE: <{}>" % gateway.GATEWAY_ADDRESS
        url = gw.soap_url()
        cls.strict_cases = [
            ("signed", sign(keys, mail("alice@alice.test", "signed")), "alice@alice.test",
             answered.format("alice@alice.test", url)),
            ("unsigned", mail("alice@alice.test", "unsigned"), None, NO_DMARC_PASS),
            ("other domain", sign(keys, mail("alice@alice.test", "other domain"),
                                  domain="mallory.test"), None, NO_DMARC_PASS),
            ("forged results", mail("alice@alice.test", "forged results",
                                    headers={"Authentication-Results": FORGED_RESULTS}),
             None, NO_DMARC_PASS),
            ("forged reply-to", sign(keys, mail("alice@alice.test", "forged reply-to",
                                                headers={"Reply-To": "<victim@elsewhere.test>"})),
             "alice@alice.test", answered.format("alice@alice.test", url) +
             " NOTE: REPLY-TO NOT PROVEN, ANSWERED TO FROM <victim@elsewhere.test>"),
        ]
        cls.lax_cases = [
            ("forged past a careless MTA", mail("alice@alice.test", "forged past a careless MTA",
                                                headers={"Authentication-Results":
                                                         FORGED_RESULTS}), None,
             "REFUSED: SENDER NOT PROVEN (AUTHENTICATION-RESULTS OF A TRUSTED ID BELOW THE "
             "MTA'S RECEIVED)"),
        ]
        for port, user, cases in ((mta.STRICT_PORT, "strict", cls.strict_cases),
                                  (mta.LAX_PORT, "lax", cls.lax_cases)):
            with smtplib.SMTP(mta.MTA_ADDRESS, port, timeout=60) as client:
                for _, data, _, _ in cases:
                    client.sendmail("alice@alice.test", [f"{user}@{mta.DOMAIN}"], data)
        delivered = gateway.wait_until(
            lambda: cls.chain.queue_empty() and
            len(gw.waiting("strict")) == len(cls.strict_cases) and
            len(gw.waiting("lax")) == len(cls.lax_cases), timeout=60, step=0.05)
        if not delivered:
            raise AssertionError("the MTA did not deliver every mail\n" + cls.chain.log_tail())
        cls.delivered = {user: [(gw.dovecot.maildir(user) / "new" / name).read_bytes()
                                for name in gw.waiting(user)] for user in gw.users}
        with gw.run() as run:
            cls.done = gateway.wait_until(
                lambda: not gw.waiting("strict") and not gw.waiting("lax") and
                len(gw.replies()) >= 2, timeout=60)
            time.sleep(2.5)  # one more poll round for anything that would still go out
            cls.exit_status = run.stop()
            cls.stderr = run.stderr
        cls.replies = gw.replies()
        try:
            with open(gw.soap.directory / "requests.log", "rb") as f:
                cls.soap_calls = f.read()
        except FileNotFoundError:  # not called at all
            cls.soap_calls = b""
        cls.syslog_texts = gw.syslog.texts() if gw.syslog else None

    @classmethod
    def tearDownClass(cls):
        if cls.chain is not None:
            cls.chain.stop()
        cls.gw.close()

    def test_the_mta_writes_its_results_above_its_received_line(self):
        own_received = b"by %s (Postfix)" % mta.AUTHSERV_ID.encode()
        for user, mail in [("strict", m) for m in self.delivered["strict"]] + \
                [("lax", m) for m in self.delivered["lax"]]:
            head = mail.split(b"\n\n", 1)[0]
            results = [m.start() for m in re.finditer(rb"^Authentication-Results:", head, re.M)]
            below = [at for at in results if at > head.index(own_received)]
            with self.subTest(user, head=head.decode()):
                self.assertGreaterEqual(len(results) - len(below), 1)  # the milters' own
                self.assertEqual(len(below), 1 if user == "lax" else 0)  # the forgery
    def test_only_a_proven_sender_is_answered(self):
        self.assertTrue(self.done, f"{len(self.replies)} replies, records: " +
                        repr([self.gw.transaction_log(u) for u in self.gw.users]) +
                        f"\n{self.syslog_texts}\n{self.stderr}\n" + self.chain.log_tail())
        self.assertEqual(self.exit_status, 0, self.stderr)
        cases = self.strict_cases + self.lax_cases
        self.assertEqual(sorted(r["to"] for r in self.replies),
                         sorted([to] for _, _, to, _ in cases if to))
        for text, _, to, _ in cases:
            with self.subTest(text):
                self.assertEqual(f"<t:text>{text}</t:text>".encode() in self.soap_calls,
                                 to is not None)
        reply_to = [r for r in self.replies if b"forged reply-to" in r["data"]]
        self.assertEqual([r["to"] for r in reply_to], [["alice@alice.test"]])

    def test_each_refusal_is_recorded_and_the_mail_deleted(self):
        for user, cases in (("strict", self.strict_cases), ("lax", self.lax_cases)):
            with self.subTest(user):
                self.assertEqual(summaries(self.gw.transaction_log(user)),
                                 [record for _, _, _, record in cases])
                self.assertEqual(self.gw.waiting(user), [])

    def test_a_careless_mta_is_reported_once(self):
        if self.syslog_texts is None:
            self.skipTest("the system log cannot be captured here")
        self.assertEqual(self.syslog_texts.count(FORGED_REPORT.format("lax")), 1)
        self.assertEqual(self.syslog_texts.count(FORGED_REPORT.format("strict")), 0)
        # Both prove their senders: the start-up report flags neither.
        self.assertFalse([t for t in self.syslog_texts if t.startswith("Entry <")])


if __name__ == "__main__":
    gateway.envoytest.main()
