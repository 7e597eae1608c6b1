"""The OCF resource agent for envoyd (packaging/ocf/envoyd), against a real envoyd with real
Dovecot, SMTP and SOAP peers on loopback: Debian's ocf-tester, then what the agent promises
beyond it. A started daemon polls (the agent stands in for the service manager) at once, without
waiting for its PollingInterval; a monitor of a
stopped (SIGSTOP) daemon returns "failed" instead of waiting on it; a stop ends a stopped
daemon; a start fails, with its reason, when the lock is held or the state is missing.

Needs root (the daemon runs as another user) and ocf-tester (resource-agents); skipped with
the reason otherwise."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import cluster  # noqa: E402
import gateway  # noqa: E402
from gateway import echo, request, wait_until  # noqa: E402

import envoytest  # noqa: E402  (put on the path by gateway)

DAEMON_UID = int(os.environ.get("ENVOY_TEST_DAEMON_UID", "64123"))
OCF_ROOT = "/usr/lib/ocf"
OCF_NOT_RUNNING = 7
OCF_ERR_GENERIC = 1


def unavailable_reason():
    if os.geteuid() != 0:
        return "the resource agent runs envoyd as another user: needs root"
    if shutil.which("ocf-tester") is None or not os.path.exists(
            os.path.join(OCF_ROOT, "lib", "heartbeat", "ocf-shellfuncs")):
        return "needs Debian's resource-agents (ocf-tester, ocf-shellfuncs)"
    if not envoytest.STAGE_DIR:
        return "needs the staged programs (ENVOY_STAGE)"
    return None


SKIP = unavailable_reason()


def agent_path():
    return os.path.join(envoytest.STAGE_DIR, "lib", "ocf", "resource.d", "envoy", "envoyd")


class Agent:
    """Runs the agent's actions as Pacemaker would, on one root."""

    def __init__(self, root, instance):
        self.parameters = {"root": root, "user": str(DAEMON_UID),
                           "binary": envoytest.program("envoyd"),
                           "envoyctl": envoytest.program("envoyctl")}
        self.rsctmp = envoytest.scratch_dir("envoy-ocf-tmp-")
        self.instance = instance

    def env(self):
        env = dict(os.environ, OCF_ROOT=OCF_ROOT, OCF_RESOURCE_INSTANCE=self.instance,
                   HA_RSCTMP=self.rsctmp, OCF_RESKEY_CRM_meta_timeout="30000")
        env.pop("NOTIFY_SOCKET", None)
        env.pop("ENVOY_ROOT", None)
        env.update({f"OCF_RESKEY_{k}": v for k, v in self.parameters.items()})
        return env

    def run(self, action, timeout=60):
        return subprocess.run([agent_path(), action], env=self.env(), capture_output=True,
                              text=True, timeout=timeout)

    def pid(self):
        path = os.path.join(self.rsctmp, f"envoyd-{self.instance}.pid")
        with open(path) as f:
            return int(f.read())


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


@unittest.skipIf(SKIP, SKIP)
class OcfAgentTest(unittest.TestCase):
    def setUp(self):
        self.gw = gateway.Gateway()
        self.addCleanup(self.gw.close)
        self.gw.start_peers({"ocf": "ocf-secret-pw"})
        # No tick within the test: what it polls, it polls because the agent's start asks.
        self.gw.install(polling_interval=3600)
        self.gw.add_entry("Ocf-Box", "ocf")
        cluster.give_state_to_daemon(self.gw.root.path, DAEMON_UID)
        self.agent = Agent(self.gw.root.path, "envoyd-test")
        self.addCleanup(self.no_sanitizer_report)
        self.addCleanup(self.agent.run, "stop")

    def no_sanitizer_report(self):
        """envoyd's standard error (the agent keeps it beside the pid file) after its stop: a
        sanitizer build reports there."""
        path = os.path.join(self.agent.rsctmp, "envoyd-envoyd-test.err")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                text = f.read()
            self.assertNotRegex(text, r"Sanitizer|runtime error", text)

    def test_ocf_tester_passes(self):
        options = []
        for name, value in self.agent.parameters.items():
            options += ["-o", f"{name}={value}"]
        result = subprocess.run(["ocf-tester", "-n", "envoyd-test", *options, agent_path()],
                                env=self.agent.env(), capture_output=True, text=True,
                                timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_started_daemon_polls_and_a_stopped_one_fails_the_monitor(self):
        self.assertEqual(self.agent.run("monitor").returncode, OCF_NOT_RUNNING)
        # Waiting before the start, as on a volume that a dead instance left.
        self.gw.mail("ocf", request("client@example.org", echo("through the agent")))
        started = self.agent.run("start")
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertEqual(self.agent.run("monitor").returncode, 0)
        # It runs as a service, and the start's poll answers the request at once.
        self.assertTrue(self.gw.wait_for_replies(1), "no reply from the agent's envoyd")
        self.assertIn(b"through the agent", self.gw.replies()[0]["data"])

        pid = self.agent.pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            # Bounded by the agent's own probe time-out, not by the daemon.
            hung = self.agent.run("monitor", timeout=60)
            self.assertEqual(hung.returncode, OCF_ERR_GENERIC, hung.stderr)
            self.assertIn("did not answer on its control socket", hung.stderr)
            # The stop ends the stopped daemon.
            self.assertEqual(self.agent.run("stop").returncode, 0)
        finally:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.assertFalse(alive(pid))
        self.assertEqual(self.agent.run("monitor").returncode, OCF_NOT_RUNNING)

    def test_start_fails_with_its_reason(self):
        lock_path = os.path.join(self.gw.root.path, "var", "lib", "envoy", "envoyd.lock")
        store = os.path.join(self.gw.root.path, "var", "lib", "envoy", "registry.db")
        # (case, the reason given, what a monitor says then): a lock held by a process that
        # does not answer on the control socket is a failure, not a stopped resource.
        cases = [
            ("lock held", "the instance lock", OCF_ERR_GENERIC, lambda: self._hold(lock_path)),
            ("state missing", "the state is missing", OCF_NOT_RUNNING,
             lambda: self._move_away(store)),
        ]
        for name, reason, monitored, arrange in cases:
            with self.subTest(name):
                undo = arrange()
                try:
                    result = self.agent.run("start")
                    self.assertEqual(result.returncode, OCF_ERR_GENERIC, result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertEqual(self.agent.run("monitor").returncode, monitored)
                finally:
                    undo()

    def _hold(self, path):
        f = open(path, "a")
        fcntl.flock(f, fcntl.LOCK_EX)
        return f.close

    def _move_away(self, path):
        os.rename(path, path + ".away")
        return lambda: os.rename(path + ".away", path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
