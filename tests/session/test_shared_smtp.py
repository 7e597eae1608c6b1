"""Replies that share one SMTP conversation, and envoyd killed (SIGKILL) at each step of it:
no request lost, none answered twice except the reply whose text the server had just taken.
Real Dovecot and SOAP (spyne) peers; the SMTP server is a script of the test's own, so that the
test knows the step of the conversation and can hold it there."""

import collections
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402
from hostile_peers import ScriptedPeer  # noqa: E402

MAILBOX = "Shared-Box"
SPOOL_NAME = "shared-box"
wait_until = gateway.wait_until


class SmtpServer:
    """An SMTP server that takes any number of transactions per conversation. It notes each step
    as an event "<step> <n>" (n: the transaction, counted over all conversations of the run;
    "connect <c>" and "HELO <c>" count conversations), with the conversation it came on. When
    `hold` names an event, the server stops there, without answering, until the client goes;
    `refuse` maps an event to the reply that stands in for the usual one."""

    def __init__(self):
        self.lock = threading.Condition()
        self.reset()
        self.peer = ScriptedPeer(self._serve)
        self.port = self.peer.port

    def reset(self, hold=None, refuse=None):
        with self.lock:
            self.hold, self.refuse = hold, dict(refuse or {})
            self.events = []  # (event, conversation)
            self.delivered = []  # recipients, as the server took their message
            self.conversations = 0
            self.mails = 0
            self.held = False

    def _event(self, link, step, number, conversation):
        """Notes the event; True when the server is to hold here."""
        with self.lock:
            name = f"{step} {number}"
            self.events.append((name, conversation))
            if name == self.hold and not self.held:
                self.held = True
                self.lock.notify_all()
                hold = True
            else:
                hold = False
            reply = self.refuse.get(name)
        if hold:
            link.hold()
            return True, None
        return False, reply

    def _serve(self, link):
        with self.lock:
            self.conversations += 1
            conversation = self.conversations
        held, _ = self._event(link, "connect", conversation, conversation)
        if held:
            return
        link.send("220 shared.example ESMTP\r\n")
        recipient = None
        while True:
            line = link.read_line()
            if line is None:
                return
            verb = line.split(" ", 1)[0].upper()
            if verb == "MAIL":
                with self.lock:
                    self.mails += 1
            with self.lock:
                number = conversation if verb in ("HELO", "EHLO", "QUIT") else self.mails
            held, reply = self._event(link, verb, number, conversation)
            if held:
                return
            if verb == "RCPT":
                recipient = line[line.index("<") + 1:line.index(">")]
            if verb == "QUIT":
                link.send(reply or "221 bye\r\n")
                return
            if verb != "DATA":
                link.send(reply or "250 ok\r\n")
                continue
            link.send(reply or "354 go ahead\r\n")
            if reply is not None:
                continue
            if link.read_until(b"\r\n.\r\n") is None:
                return
            held, reply = self._event(link, "text", number, conversation)
            if held:
                return
            link.send(reply or "250 queued\r\n")
            if reply is None:
                with self.lock:
                    self.delivered.append(recipient)
            held, _ = self._event(link, "accepted", number, conversation)
            if held:
                return

    def wait_held(self, timeout=60):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self.held:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def answers(self):
        with self.lock:
            return collections.Counter(self.delivered)

    def close(self):
        self.peer.close()


class SharedGateway(gateway.Gateway):
    def __init__(self):
        super().__init__()
        self.start_peers({"shared": "shared-secret-pw"}, smtp=False)
        self.smtp_server = SmtpServer()
        self.install(polling_interval=1)
        self.add_entry(MAILBOX, "shared", smtp_port=self.smtp_server.port)
        self.spool = os.path.join(self.root.path, "var", "spool", "envoyd", SPOOL_NAME)
        self.senders = []

    def send_requests(self, count):
        for i in range(count):
            sender = f"r{len(self.senders) + 1:02d}@client.example"
            self.senders.append(sender)
            self.mail("shared", request(sender, echo(f"request {i}")))

    def close(self):
        self.smtp_server.close()
        super().close()


class KillInTheSharedConversationTest(unittest.TestCase):
    """Three requests, whose replies go out in one conversation; envoyd is killed with the
    server held at one step, then started again with a server that takes everything."""

    COUNT = 3

    # The step the server holds at, what it refuses in the first run, and the recipient whose
    # reply may come twice (its text was taken at the kill; None: none may).
    POINTS = [
        ("connect 1", {}, None),
        ("HELO 1", {}, None),
        ("MAIL 2", {}, None),
        ("RCPT 2", {}, None),
        ("DATA 2", {}, None),
        ("text 2", {}, None),
        ("accepted 2", {}, "r02@client.example"),
        ("RSET 2", {"RCPT 2": "450 4.2.1 busy\r\n"}, None),
        ("QUIT 1", {}, None),
    ]

    def test_a_kill_at_each_step(self):
        for hold, refuse, twice in self.POINTS:
            with self.subTest(hold):
                with SharedGateway() as gw:
                    self.kill_then_restart(gw, hold, refuse, twice)

    def kill_then_restart(self, gw, hold, refuse, twice):
        server = gw.smtp_server
        gw.send_requests(self.COUNT)
        server.reset(hold=hold, refuse=refuse)
        with gw.run(syslog=False) as run:
            reached = server.wait_held()
            run.signal(signal.SIGKILL)
            run.wait()
        self.assertTrue(reached, f"the server never came to {hold}: {server.events}")
        # Up to the kill, every step came on the first conversation: the replies shared it.
        self.assertEqual({c for _, c in server.events}, {1}, server.events)
        before = server.answers()

        server.reset()
        with gw.run(syslog=False) as run:
            self.assertTrue(
                wait_until(lambda: set(server.answers()) | set(before) == set(gw.senders)
                           and not gw.waiting("shared")
                           and not gateway.spooled_requests(gw.spool), timeout=60),
                f"after the restart: before {before}, after {server.answers()}, "
                f"on the server {gw.waiting('shared')}")
            time.sleep(2.5)  # more polls and queue runs: nothing more comes
            self.assertEqual(run.stop(), 0)
        answers = before + server.answers()
        self.assertEqual(sorted(answers), gw.senders, "every request answered")
        for sender in gw.senders:
            most = 2 if sender == twice else 1
            self.assertGreaterEqual(answers[sender], 1, sender)
            self.assertLessEqual(answers[sender], most, f"{sender}: {answers}")


if __name__ == "__main__":
    unittest.main()
