"""A second machine takes over: envoyd under a two-node Pacemaker cluster in namespaces
(tests/failover/cluster.py), its state on a volume that moves, real Dovecot, SMTP and SOAP
peers in a third namespace.

One cluster, three events, each under a load of 200 requests in flight over two mailboxes:
- a hung daemon (SIGSTOP): the monitor fails it, Pacemaker recovers it in place;
- a clean move of the group to the other node (crm resource move): none answered twice;
- a power cut of the active node (SIGKILL of every process of its namespaces): the other node
  takes over; none twice but inside the window that docs/spool.md states (the reply in hand
  between the SMTP server's 2xx and the answered mark: at most one per mailbox).
Every request is answered after each event. The takeover time of the power cut (from the kill
to the first reply the other node sends) is printed, not asserted.

Needs root, namespaces and the cluster's packages (scripts/packages/cluster.txt); skipped with
the reason otherwise. Runs in about a minute."""

import collections
import os
import re
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import cluster  # noqa: E402
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)

DAEMON_UID = int(os.environ.get("ENVOY_TEST_DAEMON_UID", "64123"))
MAILBOXES = {"orders": "orders-secret-pw", "billing": "billing-secret-pw"}
LOAD = 200
# Generous ceilings for a busy machine: they bound a wait, they are not measured.
EVENT_CEILING = 120
DRAIN_CEILING = 240
TOKEN_PATTERN = re.compile(rb"req-\d+-\d+")

SKIP = cluster.unavailable_reason() or (
    None if envoytest.STAGE_DIR else "needs the staged programs (ENVOY_STAGE)")


def failover_gateway(directory, token_ms=None, monitor="5s"):
    """The gateway's state in a scratch root that stands in for the shared volume, configured
    for the peers' namespace, and the cluster around it (started)."""
    gw = gateway.Gateway()
    ha = cluster.Cluster(directory, gw.root.path, envoytest.STAGE_DIR, str(DAEMON_UID),
                         token_ms=token_ms, monitor=monitor)
    try:
        ha.start_peers(MAILBOXES)
        gw.users = dict(MAILBOXES)
        gw.dovecot, gw.smtp, gw.soap = ha.peers.dovecot, ha.peers.smtp, ha.peers.soap
        gw.install(polling_interval=1)
        address = cluster.PEERS_ADDRESS
        for name in MAILBOXES:
            gw.add_entry(name.capitalize(), name, pop_host=address, smtp_host=address,
                         soap_url=f"http://{address}:{gw.soap.port}/soap",
                         log_path=os.path.join(ha.mountpoint, "var", "log", "envoy",
                                               f"{name}.log"))
        cluster.give_state_to_daemon(gw.root.path, DAEMON_UID)
        ha.start_nodes()
    except BaseException:
        print(ha.diagnostics(), file=sys.stderr)
        ha.stop()
        gw.close()
        raise
    return gw, ha


class Load:
    """Requests with unique texts, and the replies that carry them."""

    def __init__(self, gw):
        self.gw = gw
        self.batches = 0

    def send(self, count=LOAD):
        self.batches += 1
        sent = []
        users = sorted(MAILBOXES)
        for i in range(count):
            token = f"req-{self.batches}-{i:03d}"
            user = users[i % len(users)]
            self.gw.mail(user, request(f"{token}@example.org", echo(token),
                                       headers={"Message-Id": f"<{token}@example.org>"}))
            sent.append(token)
        return sent

    def answered(self):
        """token -> how many replies carry it."""
        counts = collections.Counter()
        for message in self.gw.replies():
            for token in set(TOKEN_PATTERN.findall(message["data"])):
                counts[token.decode()] += 1
        return counts

    def replies(self, client=None):
        """How many replies were delivered (by `client`, an address, if given)."""
        return sum(1 for m in self.gw.replies() if client is None or m["client"] == client)


@unittest.skipIf(SKIP, SKIP)
class FailoverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = envoytest.scratch_dir("envoy-cluster-")
        os.chmod(cls.directory, 0o755)
        cls.gw, cls.ha = failover_gateway(cls.directory, token_ms=1000)
        cls.load = Load(cls.gw)

    @classmethod
    def tearDownClass(cls):
        cls.ha.stop()
        cls.gw.close()
        envoytest.remove_scratch(cls.directory)

    def active(self, timeout=EVENT_CEILING):
        """The node where envoyd is Started, once it is."""
        found = []
        cluster.Cluster.wait(lambda: found.append(self.ha.started_on("envoyd")) or found[-1],
                             timeout, "envoyd was not started on any node")
        return self.ha.node(found[-1])

    def under_load(self, event, serving, settled=None):
        """Sends LOAD requests, runs `event` once replies flow, waits for every request to be
        answered; returns the requests answered more than once, and the seconds from the event
        to the first reply of `serving` (the node that answers after it) that came once
        `settled()` (if given) was true."""
        before = self.load.replies()
        sent = self.load.send()
        self.assertTrue(gateway.wait_until(lambda: self.load.replies() > before, EVENT_CEILING,
                                           step=0.02), "no reply before the event")
        served = self.load.replies(serving.address)
        event()
        started = time.monotonic()
        if settled is not None:
            cluster.Cluster.wait(settled, EVENT_CEILING, "the event did not settle")
            served = self.load.replies(serving.address)
        # A few more after the event: on a fast machine the node that goes may have answered
        # the whole load before it went, and the one that serves after it must have work.
        sent += self.load.send(5 * len(MAILBOXES))
        self.assertTrue(gateway.wait_until(lambda: self.load.replies(serving.address) > served,
                                           DRAIN_CEILING, step=0.02),
                        f"no reply from {serving.name} after the event; the cluster:\n"
                        f"{self.ha.mon()}")
        first_reply = time.monotonic() - started
        gateway.wait_until(lambda: all(self.load.answered()[t] for t in sent), DRAIN_CEILING,
                           step=0.1)
        answered = self.load.answered()
        lost = [t for t in sent if answered[t] == 0]
        self.assertEqual(lost, [], f"{len(lost)} of {len(sent)} requests not answered")
        return [t for t in sent if answered[t] > 1], first_reply

    def test_1_hung_daemon_is_failed_by_the_monitor_and_recovered(self):
        node = self.active()
        [pid] = node.processes(envoytest.program("envoyd"))
        program = envoytest.program("envoyd")
        twice, recovery = self.under_load(
            lambda: os.kill(pid, signal.SIGSTOP), node,
            settled=lambda: node.processes(program) not in ([], [pid]))
        self.assertIn("envoyd_monitor_", self.ha.mon(), "no failed monitor recorded")
        self.assertLessEqual(len(twice), len(MAILBOXES), twice)
        [again] = self.active().processes(envoytest.program("envoyd"))
        self.assertNotEqual(again, pid)
        print(f"hung daemon: {recovery:.1f} s from the SIGSTOP to the first reply of the "
              f"recovered envoyd (monitor every {self.ha.monitor}), {len(twice)} of {LOAD} "
              "answered twice", file=sys.stderr)
        self.active().run("crm_resource", "--cleanup", "-r", cluster.GROUP)

    def test_2_clean_move_answers_none_twice(self):
        source = self.active()
        target = next(n for n in self.ha.nodes if n is not source)

        def move():
            source.run("crm", "resource", "move", cluster.GROUP, target.name, timeout=120)
        twice, moved = self.under_load(move, target)
        self.assertEqual(self.active().name, target.name)
        self.assertEqual(twice, [])
        print(f"clean move: {moved:.1f} s from the move to the first reply of {target.name}",
              file=sys.stderr)
        target.run("crm", "resource", "clear", cluster.GROUP, timeout=120)

    def test_3_power_cut_loses_none_and_answers_twice_only_in_the_window(self):
        victim = self.active()
        survivor = next(n for n in self.ha.nodes if n is not victim)
        twice, takeover = self.under_load(victim.power_cut, survivor)
        self.assertEqual(self.active().name, survivor.name)
        self.assertLessEqual(len(twice), len(MAILBOXES), twice)
        if takeover > 10:
            print(self.ha.timeline(survivor), file=sys.stderr)
        print(f"power cut: takeover {takeover:.1f} s (kill to the first reply of "
              f"{survivor.name}), {len(twice)} of {LOAD} answered twice", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
