"""Who may call a service, from end to end: envoyd polls real Dovecot mailboxes whose entries
prove their senders by the MTA's Authentication-Results, posts to a real SOAP service (spyne)
and mails replies through a real SMTP server (aiosmtpd). A request whose sender is not proven,
or not allowed, reaches neither the SOAP service nor the SMTP server (no backscatter), leaves
one record saying why, and is deleted; an entry whose sender settings cannot be used serves
nothing and leaves its mail on the server; an entry without a proof answers as always.

The mails carry the fields the receiving MTA writes above its own Received: line, as Postfix
with the OpenDKIM and OpenDMARC milters writes them."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402

STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
MTA = "mx.gw.test"
RECEIVED = f"Received: from client.alice.test (client.alice.test [192.0.2.7]) by {MTA}; " \
           "Mon, 4 Jan 2027 10:00:00 +0000"
FORGED_REPORT = ("Error: mailbox <{}> got a trusted Authentication-Results field below its "
                 "MTA's Received: field: the MTA passes forged results on. It must drop incoming "
                 "ones (Postfix header_checks: /^Authentication-Results:/ IGNORE).")
REFUSED_REPORT = ("Requests of mailbox <{}> are refused because their sender is not proven or "
                  "not allowed; the transaction log says why for each.")
UNUSABLE_REPORT = ("Error: the sender settings of entry <broken> cannot be used (SenderProof is "
                   "authres, so AuthServId must name the authserv-ids to trust (set it first)); "
                   "none of its requests are served until they are mended.")


def results(text):
    return f"Authentication-Results: {MTA}; {text}"


def delivered(sender, text, above=(), below=(), headers=None):
    """A request as the MTA delivers it: its own fields `above` its Received: line, whatever
    the mail brought with it `below`."""
    lines = [*above, RECEIVED, *below]
    return "".join(line + "\r\n" for line in lines).encode() + \
        request(sender, echo(text), headers=headers)


def make_pki(directory):
    """A CA and a certificate for alice@alice.test, made as an administrator would."""
    os.makedirs(directory, exist_ok=True)
    script = """set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=clients \
  -days 2 -keyout ca.key -out ca.pem
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=alice \
  -keyout alice.key -out alice.csr
printf 'subjectAltName=email:alice@alice.test\\nextendedKeyUsage=emailProtection\\n' > ext
openssl x509 -req -in alice.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext \
  -out alice.pem
"""
    subprocess.run(["sh", "-c", script], cwd=directory, check=True, capture_output=True)
    return os.path.join(directory, "ca.pem")


def signed(directory, sender, text):
    """A request whose body is signed by alice's key (multipart/signed)."""
    entity = ("Content-Type: text/xml; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n").encode() + \
        request(sender, echo(text)).split(b"\r\n\r\n", 1)[1]
    part = subprocess.run(["openssl", "smime", "-sign", "-binary", "-crlfeol", "-signer",
                           os.path.join(directory, "alice.pem"), "-inkey",
                           os.path.join(directory, "alice.key")],
                          input=entity, check=True, capture_output=True).stdout
    return (f"From: <{sender}>\r\nTo: <{gateway.GATEWAY_ADDRESS}>\r\nSubject: signed\r\n"
            f"Message-Id: <{text}@alice.test>\r\n").encode() + part


DKIM_MAIL = os.path.join(gateway.SOURCE_DIR, "net", "testdata", "dkim_mail.py")


class KeyServer:
    """dnsmasq on 127.0.0.1 and a port of its own, serving the test domains' DKIM key records
    (the keys made by python3-dkim's helper in `directory`), each answer with a TTL of 300 s."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        out = subprocess.run(["/usr/bin/python3", DKIM_MAIL, "keys", directory], check=True,
                             capture_output=True, text=True).stdout
        values = dict(line.split(" ", 1) for line in out.splitlines())
        def strings(value):  # dnsmasq's TXT strings, at most 255 characters each
            return ",".join(value[i:i + 255] for i in range(0, len(value), 255))
        records = ["--txt-record=sel1._domainkey.alice.test," + strings(values["rsa"]),
                   "--txt-record=sel1._domainkey.mallory.test," + strings(values["rsa"]),
                   "--txt-record=ed1._domainkey.alice.test," + strings(values["ed25519"])]
        # dnsmasq takes its port over UDP and TCP; on a busy machine the TCP one may be a
        # connection's own, and dnsmasq then ends at once: it is started again on another.
        for _ in range(5):
            self.port = gateway.free_port()
            self.process = subprocess.Popen(
                ["/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                 "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                 f"--port={self.port}", "--pid-file=", "--local=/test/", "--local-ttl=300",
                 *records], stderr=subprocess.DEVNULL)
            if self.answers():
                return
            self.close()
        raise AssertionError("dnsmasq does not answer")

    def answers(self, timeout=30):
        """Whether dnsmasq answers a TXT query before it ends or `timeout` seconds pass."""
        name = b"".join(bytes([len(p)]) + p for p in b"sel1._domainkey.alice.test".split(b"."))
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + name + b"\x00\x00\x10\x00\x01"
        deadline = time.monotonic() + timeout
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.2)
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    probe.sendto(query, ("127.0.0.1", self.port))
                    if probe.recv(4096)[:2] == b"\x12\x34":
                        return True
                except OSError:
                    time.sleep(0.1)
        return False

    def sign(self, mail, selector="sel1", domain="alice.test", algorithm="rsa-sha256"):
        return subprocess.run(["/usr/bin/python3", DKIM_MAIL, "sign", self.directory, algorithm,
                               "relaxed/relaxed", selector, domain], input=mail, check=True,
                              capture_output=True).stdout

    def close(self):
        self.process.terminate()
        self.process.wait()


def summaries(log):
    return [m.decode() for m in re.findall(rb"\*\r\n\r\n" + STAMP + rb" ([^\n]*)\n", log or b"")]


class SenderProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = gw = gateway.Gateway()
        try:
            cls._run(gw)
        except BaseException:
            cls.tearDownClass()
            raise

    closing = []

    @classmethod
    def _run(cls, gw):
        gw.start_peers({"proof": "proof-secret-pw", "answer": "answer-secret-pw",
                        "broken": "broken-secret-pw", "open": "open-secret-pw",
                        "signed": "signed-secret-pw", "dkim": "dkim-secret-pw",
                        "dkimslow": "dkimslow-secret-pw"})
        # A request whose key record cannot be had (each query waits 5 s) is kept for 10 s,
        # asked again at a later poll, then refused.
        gw.install(polling_interval=1, reply_give_up=10)
        for name in ("proof", "answer", "broken", "open", "signed", "dkim", "dkimslow"):
            gw.add_entry(name, name)
        keys = KeyServer(os.path.join(gw.root.path, "dkim"))
        cls.closing.append(keys.close)
        # A DNS server that takes every query and never answers.
        cls.silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.silent.bind(("127.0.0.1", 0))
        cls.closing.append(cls.silent.close)
        for name, port in (("dkim", keys.port), ("dkimslow", cls.silent.getsockname()[1])):
            key = gateway.MAPPINGS_KEY + "\\" + name
            gw.envoyreg("set", key, "DkimResolver", "sz", f"127.0.0.1:{port}")
            gw.envoyreg("set", key, "SenderProof", "sz", "dkim")
        good = keys.sign(request("alice@alice.test", echo("dkim-rsa")))
        cls.dkim_cases = [
            (good, "dkim-rsa", None),
            (keys.sign(request("alice@alice.test", echo("dkim-ed25519")), selector="ed1",
                       algorithm="ed25519-sha256"), "dkim-ed25519", None),
            (good.replace(b"dkim-rsa", b"dkim-tampered"), "dkim-tampered",
             "REFUSED: SENDER NOT PROVEN (DKIM BODY HASH DOES NOT MATCH)"),
            (keys.sign(request("alice@alice.test", echo("dkim-mallory")), domain="mallory.test"),
             "dkim-mallory",
             "REFUSED: SENDER NOT PROVEN (DKIM d=mallory.test NOT ALIGNED WITH alice.test)"),
            (request("alice@alice.test", echo("dkim-unsigned")), "dkim-unsigned",
             "REFUSED: SENDER NOT PROVEN (NO DKIM SIGNATURE)"),
        ]
        for mail, _, _ in cls.dkim_cases:
            gw.mail("dkim", mail)
        gw.mail("dkimslow", keys.sign(request("slow@alice.test", echo("dkim-slow"))))
        pki = os.path.join(gw.root.path, "pki")
        key = gateway.MAPPINGS_KEY + "\\signed"
        gw.envoyreg("set", key, "SmimeCaFile", "sz", make_pki(pki))
        gw.envoyreg("set", key, "SenderProof", "sz", "smime")
        signed_mail = signed(pki, "alice@alice.test", "signed-text")
        gw.mail("signed", signed_mail)
        tampered = signed_mail.replace(b"t:Echo>", b"t:Ecko>")
        assert tampered != signed_mail
        gw.mail("signed", tampered)
        gw.mail("signed", signed(pki, "mallory@alice.test", "not-named"))
        gw.mail("signed", request("alice@alice.test", echo("unsigned-text")))
        for name, refusal_reply in (("proof", "none"), ("answer", "proven")):
            key = gateway.MAPPINGS_KEY + "\\" + name
            gw.envoyreg("set", key, "AuthServId", "sz", f"{MTA}, other-mx.gw.test")
            gw.envoyreg("set", key, "SenderProof", "sz", "authres")
            gw.envoyreg("set", key, "AllowedSenders", "sz", "@alice.test")
            gw.envoyreg("set", key, "RefusalReply", "sz", refusal_reply)
        # envoyreg set refuses what cannot be used; an import of a hand-written file does not.
        gw.envoyreg("import", "-", stdin="REGEDIT4\n\n[" + gateway.MAPPINGS_KEY +
                    "\\broken]\n\"SenderProof\"=\"authres\"\n")
        pass_alice = results("dkim=pass header.d=alice.test; dmarc=pass header.from=alice.test")
        cls.cases = [
            # (sender, text, mail, answered to)
            ("alice@alice.test", "proven", delivered("alice@alice.test", "proven",
                                                      above=[pass_alice]), "alice@alice.test"),
            ("nosig@alice.test", "unsigned", delivered("nosig@alice.test", "unsigned",
                                                        above=[results("dmarc=fail "
                                                                       "header.from=alice.test")]),
             None),
            ("none@alice.test", "no results", delivered("none@alice.test", "no results"), None),
            ("mallory@alice.test", "other domain", delivered(
                "mallory@alice.test", "other domain",
                above=[results("dkim=pass header.d=mallory.test; dmarc=fail "
                               "header.from=alice.test")]), None),
            ("forger@alice.test", "forged", delivered(
                "forger@alice.test", "forged", above=[results("dmarc=none header.from=alice.test")],
                below=[pass_alice]), None),
            ("replyto@alice.test", "reply-to", delivered(
                "replyto@alice.test", "reply-to", above=[pass_alice],
                headers={"Reply-To": "<victim@elsewhere.test>"}), "replyto@alice.test"),
            ("carol@carol.test", "not allowed", delivered(
                "carol@carol.test", "not allowed",
                above=[results("dmarc=pass header.from=carol.test")]), None),
        ]
        for _, _, mail, _ in cls.cases:
            gw.mail("proof", mail)
        gw.mail("answer", delivered("carol@carol.test", "not allowed",
                                    above=[results("dmarc=pass header.from=carol.test")]))
        gw.mail("answer", delivered("dave@dave.test", "not proven"))
        gw.mail("broken", delivered("alice@alice.test", "waits", above=[pass_alice]))
        gw.mail("open", request("anyone@client.example", echo("as always")))
        with gw.run() as run:
            done = gateway.wait_until(lambda: not gw.waiting("proof") and
                                      not gw.waiting("signed") and not gw.waiting("dkim") and
                                      b"REFUSED" in (gw.transaction_log("dkimslow") or b"") and
                                      not gw.waiting("answer") and not gw.waiting("open") and
                                      len(gw.replies()) >= 7, timeout=90)
            # One more poll round for anything that would still go out.
            time.sleep(2.5)
            cls.exit_status = run.stop()
            cls.stderr = run.stderr
        cls.done = done
        cls.replies = gw.replies()
        cls.by_recipient = {}
        for reply in cls.replies:
            for rcpt in reply["to"]:
                cls.by_recipient.setdefault(rcpt, []).append(reply)
        with open(gw.soap.directory / "requests.log", "rb") as f:
            cls.soap_calls = f.read()
        cls.syslog_texts = gw.syslog.texts() if gw.syslog else None
        cls.silent.setblocking(False)
        cls.silent_queries = 0
        try:
            while cls.silent.recv(4096):
                cls.silent_queries += 1
        except BlockingIOError:
            pass

    @classmethod
    def tearDownClass(cls):
        for close in reversed(cls.closing):
            close()
        cls.gw.close()

    def test_only_proven_allowed_senders_reach_the_service(self):
        self.assertTrue(self.done, f"{len(self.replies)} replies")
        self.assertEqual(self.exit_status, 0, self.stderr)
        answered = {to for _, _, _, to in self.cases if to} | {"anyone@client.example"}
        self.assertEqual(set(self.by_recipient), answered | {"carol@carol.test"})
        for sender, text, _, to in self.cases:
            with self.subTest(sender):
                self.assertEqual(text.encode() in self.soap_calls, to is not None)
        self.assertIn(b"as always", self.soap_calls)
        self.assertNotIn(b"not proven", self.soap_calls)

    def test_refusals_are_recorded_and_deleted(self):
        url = self.gw.entries["proof"][4]
        answered = f"FROM: <{{}}> TO: <{gateway.GATEWAY_ADDRESS}> SERVICE: <{url}>"
        self.assertEqual(summaries(self.gw.transaction_log("proof")), [
            answered.format("alice@alice.test"),
            "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)",
            "REFUSED: SENDER NOT PROVEN (NO AUTHENTICATION-RESULTS OF mx.gw.test, "
            "other-mx.gw.test)",
            "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)",
            "REFUSED: SENDER NOT PROVEN (AUTHENTICATION-RESULTS OF A TRUSTED ID BELOW THE MTA'S "
            "RECEIVED)",
            answered.format("replyto@alice.test") +
            " NOTE: REPLY-TO NOT PROVEN, ANSWERED TO FROM <victim@elsewhere.test>",
            "REFUSED: SENDER NOT ALLOWED <carol@carol.test>"])
        self.assertEqual(self.gw.waiting("proof"), [])

    def test_a_proven_sender_that_is_not_allowed_may_get_the_error_reply(self):
        replies = self.by_recipient["carol@carol.test"]
        self.assertEqual(len(replies), 1)
        self.assertIn(b"ERROR: SENDER NOT ALLOWED TO CALL THIS SERVICE", replies[0]["data"])
        self.assertNotIn("dave@dave.test", self.by_recipient)
        url = self.gw.entries["answer"][4]
        self.assertEqual(summaries(self.gw.transaction_log("answer")), [
            f"FROM: <carol@carol.test> TO: <{gateway.GATEWAY_ADDRESS}> SERVICE: <{url}> "
            "REFUSED: SENDER NOT ALLOWED <carol@carol.test>",
            "REFUSED: SENDER NOT PROVEN (NO AUTHENTICATION-RESULTS OF mx.gw.test, "
            "other-mx.gw.test)"])

    def test_a_signed_request_is_answered_and_the_others_are_refused(self):
        # proof, signed, and the two good dkim requests
        self.assertEqual(len(self.by_recipient["alice@alice.test"]), 4)
        self.assertIn(b"signed-text", self.soap_calls)
        for text in (b"Ecko", b"not-named", b"unsigned-text"):
            self.assertNotIn(text, self.soap_calls)
        url = self.gw.entries["signed"][4]
        self.assertEqual(summaries(self.gw.transaction_log("signed")), [
            f"FROM: <alice@alice.test> TO: <{gateway.GATEWAY_ADDRESS}> SERVICE: <{url}>",
            "REFUSED: SENDER NOT PROVEN (S/MIME SIGNATURE DOES NOT VERIFY)",
            "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE DOES NOT NAME mallory@alice.test)",
            "REFUSED: SENDER NOT PROVEN (REQUEST NOT SIGNED)"])
        # The reply refers to the request, and is in its inner entity's encoding.
        reply = [r for r in self.by_recipient["alice@alice.test"]
                 if b"In-Reply-To: <signed-text@alice.test>" in r["data"]]
        self.assertEqual(len(reply), 1)
        self.assertIn(b"Content-Transfer-Encoding: QUOTED-PRINTABLE", reply[0]["data"])

    def test_dkim_checked_by_envoy(self):
        url = self.gw.entries["dkim"][4]
        answered = f"FROM: <alice@alice.test> TO: <{gateway.GATEWAY_ADDRESS}> SERVICE: <{url}>"
        self.assertEqual(summaries(self.gw.transaction_log("dkim")),
                         [refusal or answered for _, _, refusal in self.dkim_cases])
        for _, text, refusal in self.dkim_cases:
            with self.subTest(text):
                self.assertEqual(text.encode() in self.soap_calls, refusal is None)

    def test_a_key_dns_cannot_give_keeps_the_request_then_refuses_it(self):
        self.assertEqual(summaries(self.gw.transaction_log("dkimslow")), [
            "REFUSED: SENDER NOT PROVEN (DNS: no DNS answer for sel1._domainkey.alice.test in "
            "time)"])
        self.assertGreaterEqual(self.silent_queries, 2, "kept and tried again at a later poll")
        self.assertNotIn(b"dkim-slow", self.soap_calls)
        self.assertNotIn("slow@alice.test", self.by_recipient)

    def test_unusable_settings_serve_nothing_and_the_others_run(self):
        self.assertEqual(len(self.gw.waiting("broken")), 1)
        self.assertIsNone(self.gw.transaction_log("broken"))
        self.assertEqual(len(self.by_recipient["anyone@client.example"]), 1)

    def test_reports_go_to_the_system_log_once(self):
        if self.syslog_texts is None:
            self.skipTest("the system log cannot be captured here")
        texts = self.syslog_texts
        self.assertEqual(texts.count(UNUSABLE_REPORT), 1)
        # The start-up report flags the one entry without a proof (not the unusable one).
        self.assertEqual([t for t in texts if t.startswith("Entry <")],
                         [gateway.envoytest.UNPROVEN_SENDERS.format("open")])
        self.assertEqual(texts.count(FORGED_REPORT.format("proof")), 1)
        # The four refusals of one mailbox: the text once, then (the session ends) again with
        # the count of the others (ReportLimiter).
        for mailbox, more in (("proof", 3), ("answer", 1), ("signed", 2), ("dkim", 2)):
            with self.subTest(mailbox):
                first = texts.index(REFUSED_REPORT.format(mailbox))
                again = texts.index(REFUSED_REPORT.format(mailbox), first + 1)
                self.assertRegex(texts[again + 1], rf"^The report before this one, for mailbox "
                                                   rf"<{mailbox}>, came {more} more times")

if __name__ == "__main__":
    unittest.main()
