"""envoyd started as the package's unit starts it (tests/packaging/unitsandbox.py): it runs as
its own user, is not dumpable, keeps the files of the package's layout with their modes, talks
IPv6, reports a transaction log the unit does not let it write and a symbolic link it must not
follow, and its logs rotate with the packaged logrotate snippet. Nothing of it outlives its
runner, a start that fails says why at once, and the emulation works from a tree that the unit
hides (under /root or /tmp).

The rest of the end-to-end tests run confined too (ctest: *_confined)."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

os.environ["ENVOY_TEST_CONFINED"] = "1"
SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "session"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "packaging"))
import gateway  # noqa: E402
import envoytest  # noqa: E402
import unitsandbox  # noqa: E402

UID = unitsandbox.DAEMON_UID
SKIP = unitsandbox.unavailable_reason() or envoytest.SyslogCapture.unavailable_reason()
LOGROTATE_SNIPPET = os.path.join(SOURCE_DIR, "debian", "envoy.logrotate")


def wait_until(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Ipv6Forwarder:
    """Listens on [::1] (ephemeral port) and forwards each connection to 127.0.0.1:port, so
    that envoyd reaches the loopback peers over IPv6."""

    def __init__(self, port):
        self.target = port
        self.server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.server.bind(("::1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            self.connections += 1
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.server.close()


@unittest.skipIf(SKIP, SKIP)
class ConfinedGatewayTest(unittest.TestCase):
    def setUp(self):
        self.gw = gateway.Gateway()
        self.addCleanup(self.gw.close)
        self.gw.start_peers({"alice": "alice-pw-1", "bob": "bob-pw-2"})
        self.gw.install(polling_interval=1)

    def request(self, sender, text):
        return gateway.request(sender, gateway.echo(text))

    def test_runs_as_its_user_not_dumpable_without_privileges(self):
        gw = self.gw
        gw.add_entry("alice", "alice")
        gw.mail("alice", self.request("c1@client.example", "one"))
        with gw.run() as run:
            self.assertTrue(gw.wait_for_replies(1))
            pid = run.program_pid()
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines())
            self.assertEqual(status["Uid"].split(), [str(UID)] * 4)
            self.assertEqual(status["Gid"].split(), [str(UID)] * 4)
            self.assertEqual(status["Groups"].strip(), "")
            self.assertEqual(status["NoNewPrivs"].strip(), "1")
            for caps in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
                self.assertEqual(int(status[caps], 16), 0, caps)
            if unitsandbox.syscall_filter_enabled():
                self.assertEqual(status["Seccomp"].strip(), "2", "the unit's filters")
                self.assertEqual(status["Seccomp_filters"].strip(), "4")
            # The files of a process that is not dumpable belong to root.
            self.assertEqual(os.stat(f"/proc/{pid}/environ").st_uid, 0, "not dumpable")
            self.assertEqual(run.stop(), 0)

        # The package's layout: everything envoyd and root's envoyreg made is the daemon's.
        expected = [
            ("/var/lib/envoy/registry.db", 0o600),
            ("/var/lib/envoy/machine.key", 0o600),
            ("/var/spool/envoyd/alice", 0o700),
            ("/var/log/envoy/alice.log", 0o640),
        ]
        for path, mode in expected:
            with self.subTest(path=path):
                st = os.stat(gw.root.file(path))
                self.assertEqual(st.st_uid, UID)
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        self.assertIn(b"FROM: <c1@client.example>", gw.transaction_log("alice"))

    def test_pop3_http_and_smtp_over_ipv6(self):
        gw = self.gw
        forwarders = [Ipv6Forwarder(p) for p in (gw.dovecot.port, gw.soap.port, gw.smtp.port)]
        for f in forwarders:
            self.addCleanup(f.close)
        pop6, soap6, smtp6 = forwarders
        gw.add_entry("bob", "bob", pop_host="[::1]", pop_port=pop6.port,
                     soap_url=f"http://[::1]:{soap6.port}/soap", smtp_host="[::1]",
                     smtp_port=smtp6.port)
        gw.mail("bob", self.request("c6@client.example", "over six"))
        with gw.run() as run:
            self.assertTrue(gw.wait_for_replies(1), gw.syslog.texts())
            self.assertEqual(run.stop(), 0)
        self.assertIn(b"over six", gw.replies()[0]["data"])
        self.assertEqual([f.connections > 0 for f in forwarders], [True] * 3)

    def test_a_log_outside_the_writable_paths_is_reported_once_and_the_request_answered(self):
        gw = self.gw
        elsewhere = gw.root.file("/var/log/alice.log")
        os.makedirs(os.path.dirname(elsewhere), exist_ok=True)
        gw.add_entry("alice", "alice", log_path=elsewhere)
        gw.mail("alice", self.request("c1@client.example", "one"))
        with gw.run() as run:
            self.assertTrue(gw.wait_for_replies(1))
            gw.mail("alice", self.request("c2@client.example", "two"))
            self.assertTrue(gw.wait_for_replies(2))
            self.assertEqual(run.stop(), 0)
        self.assertFalse(os.path.exists(elsewhere))
        report = (f"Error: transaction log <{elsewhere}> cannot be opened: Read-only file "
                  "system.")
        self.assertEqual([t for t in gw.syslog.texts() if "transaction log" in t], [report])

    def test_a_planted_link_is_refused_and_reported_the_daemons_own_is_followed(self):
        gw = self.gw
        secret = gw.root.file("/etc/envoy/secret")
        gw.etc_file("secret", "root's\n")
        log_dir = gw.root.file("/var/log/envoy")
        planted = os.path.join(log_dir, "alice.log")
        os.symlink(secret, planted)
        os.lchown(planted, 4343, 4343)  # someone else's
        own_target = os.path.join(log_dir, "bob-current.log")
        own = os.path.join(log_dir, "bob.log")
        os.symlink("bob-current.log", own)
        os.lchown(own, UID, UID)
        gw.add_entry("alice", "alice")
        gw.add_entry("bob", "bob")
        gw.mail("alice", self.request("c1@client.example", "to alice"))
        gw.mail("bob", self.request("c2@client.example", "to bob"))
        with gw.run() as run:
            self.assertTrue(gw.wait_for_replies(2))
            self.assertEqual(run.stop(), 0)
        with open(secret) as f:
            self.assertEqual(f.read(), "root's\n")
        self.assertIn(f"Error: transaction log <{planted}> not opened: the symbolic link "
                      f"<{planted}> belongs to user 4343, neither root nor envoyd's user.",
                      gw.syslog.texts())
        with open(own_target, "rb") as f:
            self.assertIn(b"FROM: <c2@client.example>", f.read())

    @unittest.skipIf(shutil.which("logrotate") is None, "needs logrotate")
    def test_plain_rotation_of_the_packaged_snippet(self):
        gw = self.gw
        gw.add_entry("alice", "alice")
        log = gw.root.file("/var/log/envoy/alice.log")
        # The packaged snippet, for this root; the daemon's user has no name here, and root
        # rotates in a directory root may enter (su is for the real machine).
        with open(LOGROTATE_SNIPPET) as f:
            text = f.read()
        self.assertIn("/var/log/envoy/*.log {", text)
        text = text.replace("/var/log/envoy/", gw.root.file("/var/log/envoy/"))
        text = "\n".join(line for line in text.splitlines() if line.strip() != "su envoy envoy")
        config = gw.root.file("/logrotate.conf")
        with open(config, "w") as f:
            f.write(text + "\n")

        gw.mail("alice", self.request("c1@client.example", "before"))
        with gw.run() as run:
            self.assertTrue(gw.wait_for_replies(1))
            self.assertTrue(wait_until(lambda: os.path.exists(log)))
            rotate = subprocess.run(["logrotate", "-f", "-s", gw.root.file("/logrotate.state"),
                                     config], capture_output=True, text=True, timeout=60)
            self.assertEqual(rotate.returncode, 0, rotate.stderr)
            self.assertFalse(os.path.exists(log), "nocreate: the next poll makes the file")
            gw.mail("alice", self.request("c2@client.example", "after"))
            self.assertTrue(gw.wait_for_replies(2))
            self.assertTrue(wait_until(lambda: os.path.exists(log)))
            self.assertEqual(run.stop(), 0)
        with open(log + ".1", "rb") as f:
            rotated = f.read()
        with open(log, "rb") as f:
            current = f.read()
        self.assertIn(b"<c1@client.example>", rotated)
        self.assertNotIn(b"<c2@client.example>", rotated)
        self.assertIn(b"<c2@client.example>", current)
        self.assertNotIn(b"<c1@client.example>", current)
        self.assertEqual(os.stat(log).st_uid, UID)


def processes_in(pid_namespace):
    """{pid: uid} of every process that runs in the PID namespace (the target of a
    /proc/PID/ns/pid link); other tests' daemons, of the same user, live in namespaces of their
    own. A zombie runs no more: where the machine's init does not reap, bwrap's first process
    stays one."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/ns/pid") != pid_namespace:
                continue
            with open(f"/proc/{name}/status") as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines())
        except (OSError, ValueError):
            continue
        if status["State"].split()[0] in ("Z", "X"):
            continue
        found[int(name)] = int(status["Uid"].split()[0])
    return found


@unittest.skipIf(SKIP, SKIP)
class NothingOutlivesTheRunnerTest(unittest.TestCase):
    def setUp(self):
        self.gw = gateway.Gateway()
        self.addCleanup(self.gw.close)
        self.gw.start_peers({"alice": "alice-pw-1"})
        self.gw.install(polling_interval=1)

    def test_sigkill_of_the_runner_ends_envoyd_and_the_filter_it_runs(self):
        gw = self.gw
        # A filter that hangs: envoyd waits for it, with a child of its own running.
        hang = gw.root.file("/etc/envoy/hang-filter")
        gw.etc_file("hang-filter", "#!/bin/sh\nexec sleep 600\n")
        os.chmod(hang, 0o755)
        gw.register_filter("Test.Hang", "LocalServer", hang, time_limit=600)
        gw.add_entry("alice", "alice", input_filter="Test.Hang")
        gw.mail("alice", gateway.request("c1@client.example", gateway.echo("hangs")))
        with gw.run() as run:
            envoyd = run.program_pid()
            namespace = os.readlink(f"/proc/{envoyd}/ns/pid")
            self.assertNotEqual(namespace, os.readlink("/proc/self/ns/pid"))

            def filter_runs():
                return [pid for pid, uid in processes_in(namespace).items()
                        if uid == UID and pid != envoyd]
            self.assertTrue(wait_until(filter_runs), "the filter did not start")
            os.kill(run.process.pid, signal.SIGKILL)
            run.process.wait(timeout=30)
            self.assertTrue(wait_until(lambda: not processes_in(namespace), timeout=30),
                            f"left running: {processes_in(namespace)}")

    def test_a_failed_start_reports_the_programs_own_error_at_once(self):
        gw = self.gw
        missing = gw.root.file("/no/such/envoyd")
        with envoytest.ServiceRun(gw.root, [missing]) as run:
            with self.assertRaises(RuntimeError) as caught:
                run.program_pid()
        # Raised when the runner ended, not when the wait for the program ran out.
        text = str(caught.exception)
        self.assertIn("ended with status", text)
        self.assertIn(missing, text, "the program's own error text")


class ScratchOfAKilledTestTest(unittest.TestCase):
    """A test killed at its time limit leaves no scratch directory: SIGTERM removes it at once,
    after a SIGKILL the next test that starts sweeps it."""

    PROBE = ("import sys, time\n"
             "sys.path.insert(0, sys.argv[1])\n"
             "import envoytest\n"
             "print(envoytest.ScratchRoot().path, flush=True)\n"
             "time.sleep(120)\n")

    def test_term_removes_and_the_next_start_sweeps(self):
        service = os.path.join(SOURCE_DIR, "tests", "service")
        cases = [(signal.SIGTERM, False), (signal.SIGKILL, True)]
        for signum, left_until_next_start in cases:
            with self.subTest(signal=signum.name):
                probe = subprocess.Popen(["/usr/bin/python3", "-c", self.PROBE, service],
                                         stdout=subprocess.PIPE, text=True)
                path = probe.stdout.readline().strip()
                self.assertTrue(os.path.isdir(path), path)
                probe.send_signal(signum)
                probe.wait(timeout=10)
                probe.stdout.close()
                self.assertEqual(os.path.exists(path), left_until_next_start)
                subprocess.run(["/usr/bin/python3", "-c", "import sys; sys.path.insert(0, "
                                "sys.argv[1]); import envoytest", service], check=True,
                               timeout=30)
                self.assertFalse(os.path.exists(path), "swept by the next start")


@unittest.skipIf(SKIP, SKIP)
class HiddenTreeTest(unittest.TestCase):
    """The checkout and the staged programs copied below a directory the unit hides: one
    confined test, run from that copy, passes."""

    TEST = "ConfinedGatewayTest.test_runs_as_its_user_not_dumpable_without_privileges"

    def test_a_tree_below_a_hidden_directory(self):
        stage = os.environ.get("ENVOY_STAGE")
        if not stage:
            self.skipTest("needs the staged programs (ENVOY_STAGE)")
        for top in ("/root", tempfile.gettempdir()):
            with self.subTest(top=top):
                # A mktemp -d directory (mode 0700) holds the copy, as a clone's might.
                copy = tempfile.mkdtemp(prefix="envoy-hidden-tree-", dir=top)
                self.addCleanup(shutil.rmtree, copy, ignore_errors=True)
                source = os.path.join(copy, "src")
                shutil.copytree(SOURCE_DIR, source, symlinks=True,
                                ignore=shutil.ignore_patterns(".git", "build", "build-*"))
                shutil.copytree(stage, os.path.join(copy, "stage"), symlinks=True)
                env = dict(os.environ, ENVOY_SOURCE_DIR=source,
                           ENVOY_STAGE=os.path.join(copy, "stage"))
                env.pop("ENVOY_BUILD_DIR", None)
                result = subprocess.run(
                    ["/usr/bin/python3",
                     os.path.join(source, "tests", "packaging", "test_unit_confinement.py"),
                     self.TEST], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr[-3000:])
                self.assertIn("OK", result.stderr)


if __name__ == "__main__":
    envoytest.main(verbosity=2)
