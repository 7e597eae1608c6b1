"""envoy-notify-start, the resource agent's stand-in for the service manager: it returns once
PROGRAM's own process said READY=1 on the notify socket, with PROGRAM's pid, and fails with the
reason when PROGRAM ends first or stays silent; a READY=1 from any other process does not count.
"""

import os
import signal
import subprocess
import tempfile
import unittest

STAGE = os.environ.get("ENVOY_STAGE", "")
HELPER = os.path.join(STAGE, "libexec", "envoy", "envoy-notify-start")

# Sends READY=1 on the notify socket, as sd_notify would.
SENDS_READY = ("import os, socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
               "n = os.environ['NOTIFY_SOCKET']; "
               "s.sendto(b'STATUS=Starting\\nREADY=1', chr(0) + n[1:])")
# PROGRAM's own process sends it, then stays.
SELF_READY = SENDS_READY + "; import time; time.sleep(60)"


@unittest.skipUnless(os.path.exists(HELPER), "needs the staged programs (ENVOY_STAGE)")
class NotifyStartTest(unittest.TestCase):
    def run_helper(self, seconds, *program):
        """(exit status, standard output, standard error, pid). Standard error goes to a file,
        as the agent's does: PROGRAM keeps it open after the helper returns."""
        with tempfile.TemporaryFile() as errors:
            started = subprocess.run([HELPER, str(seconds), *program], stdout=subprocess.PIPE,
                                     stderr=errors, text=True, timeout=60)
            errors.seek(0)
            text = errors.read().decode(errors="replace")
        pid = int(started.stdout) if started.returncode == 0 else None
        if pid is not None:
            self.addCleanup(self.kill, pid)
        return started.returncode, started.stdout, text, pid

    @staticmethod
    def kill(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_ready_from_the_program_returns_its_pid_and_it_runs_on(self):
        status, _, errors, pid = self.run_helper(30, "/usr/bin/python3", "-c", SELF_READY)
        self.assertEqual(status, 0, errors)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertIn(b"python3", f.read())

    def test_failures_say_why(self):
        # (case, program, seconds, exit status, what standard error says)
        cases = [
            ("ends first", ["/bin/sh", "-c", "echo cannot open the store >&2; exit 3"], 30, 1,
             ["cannot open the store", "ended before it was ready (exit status 3)"]),
            ("silent", ["/bin/sleep", "30"], 1, 1, ["was not ready within 1 seconds; killed"]),
            # A child of PROGRAM's sends it: not PROGRAM's own word.
            ("ready from another process",
             ["/bin/sh", "-c", f"/usr/bin/python3 -c \"{SENDS_READY}\" & exec sleep 30"], 3, 1,
             ["was not ready within 3 seconds"]),
            ("no such program", ["/nonexistent/envoyd"], 30, 1, ["/nonexistent/envoyd:"]),
        ]
        for name, program, seconds, status, words in cases:
            with self.subTest(name):
                got, output, errors, _ = self.run_helper(seconds, *program)
                self.assertEqual(got, status, errors)
                self.assertEqual(output, "")
                for word in words:
                    self.assertIn(word, errors)

    def test_bad_usage(self):
        for arguments in ([], ["5"], ["0", "/bin/true"], ["x", "/bin/true"]):
            with self.subTest(arguments):
                result = subprocess.run([HELPER, *arguments], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage:", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
