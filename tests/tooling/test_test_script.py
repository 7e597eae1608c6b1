"""scripts/test.sh asked, not run: --help, --phase, --dry-run and --keep-going, and the
summary of failed tests that it reads from ctest's JUnit reports."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("ENVOY_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "test.sh")
FAILURES = os.path.join(SOURCE, "scripts", "ctest-failures.py")
PHASES = ["deps", "release", "asan", "tsan", "fuzz", "packages"]


def run(args, script=SCRIPT, cwd=None):
    return subprocess.run(["bash", script, *args], capture_output=True, text=True, timeout=60,
                          cwd=cwd, stdin=subprocess.DEVNULL)


class TestScriptOptions(unittest.TestCase):
    def test_help_lists_phases_options_and_environment_and_runs_nothing(self):
        result = run(["--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        for phase in PHASES:
            self.assertRegex(result.stdout, rf"(?m)^  {phase} ", f"phase {phase} not listed")
        for option in ("--phase NAME", "--keep-going", "--dry-run", "--help"):
            self.assertIn(option, result.stdout)
        self.assertIn("with LSAN_OPTIONS=suppressions=", result.stdout)
        self.assertIn("with TSAN_OPTIONS=", result.stdout)
        self.assertNotIn("== ", result.stdout, "a phase started")

    def test_phase_dry_run_prints_only_the_chosen_phases_in_order_with_their_environment(self):
        result = run(["--phase", "tsan", "--phase=asan", "--dry-run"])
        self.assertEqual(result.returncode, 0, result.stderr)
        phases = re.findall(r"(?m)^phase (\w+)$", result.stdout)
        self.assertEqual(phases, ["asan", "tsan"])
        asan = result.stdout.split("phase tsan")[0]
        self.assertIn("with LSAN_OPTIONS=suppressions=", asan)
        self.assertIn("-DENVOY_SANITIZE=ON", asan)
        self.assertIn("ctest --test-dir build/asan", asan)
        self.assertNotIn("build/release", result.stdout)
        self.assertNotIn("install-deps", result.stdout)

    def test_bad_usage_exits_2_with_a_reason(self):
        cases = [
            {"args": ["--phase", "bogus"], "want": "unknown phase 'bogus'"},
            {"args": ["--phase"], "want": "--phase needs a phase name"},
            {"args": ["--bogus"], "want": "unknown option '--bogus'"},
        ]
        for case in cases:
            with self.subTest(args=case["args"]):
                result = run(case["args"])
                self.assertEqual(result.returncode, 2)
                self.assertIn(case["want"], result.stderr)
                self.assertEqual(result.stdout, "")


class KeepGoing(unittest.TestCase):
    """The runner's logic, with each phase's work replaced by a stub in a copy of the script."""

    def setUp(self):
        self.top = tempfile.mkdtemp()
        os.mkdir(os.path.join(self.top, "scripts"))
        with open(SCRIPT) as f:
            text = f.read()
        start = text.index("run_phase() {")
        end = text.index("\n}\n", start) + 3
        stub = ("run_phase() {\n  case $1 in\n"
                "    release) echo building; false; echo NOT-REACHED ;;\n"
                "    asan) echo \"asan with $LSAN_OPTIONS\" ;;\n"
                "    tsan) echo tsan; exit 3 ;;\n"
                "    *) echo \"$1 done\" ;;\n  esac\n}\n")
        self.script = os.path.join(self.top, "scripts", "test.sh")
        with open(self.script, "w") as f:
            f.write(text[:start] + stub + text[end:])
        shutil.copy(FAILURES, os.path.join(self.top, "scripts"))

    def tearDown(self):
        shutil.rmtree(self.top)

    def test_keep_going_runs_every_phase_and_exits_with_the_first_failure(self):
        result = run(["--phase", "release", "--phase", "asan", "--phase", "tsan", "--keep-going"],
                     script=self.script, cwd=self.top)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("NOT-REACHED", result.stdout, "set -e did not end the failing phase")
        self.assertIn("asan with suppressions=", result.stdout)
        self.assertIn("== failures ==", result.stdout)
        self.assertIn("-- phase release", result.stdout)
        self.assertIn("-- phase tsan", result.stdout)
        self.assertIn("== 2 phase(s) failed: release tsan ==", result.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.top, "build", "logs", "asan.log")))

    def test_without_keep_going_the_first_failure_ends_the_run(self):
        result = run(["--phase", "release", "--phase", "asan"], script=self.script, cwd=self.top)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("asan with", result.stdout)
        self.assertIn("== 1 phase(s) failed: release ==", result.stdout)


JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="2">
<testcase name="imap_session_tests" time="17" status="fail"><failure message="Failed"/>
<system-out>[ RUN      ] Imap.Passes
[       OK ] Imap.Passes (1 ms)
[ RUN      ] Imap.Counts
DBG noise that says nothing
/src/session/ImapTest.cpp:483: Failure
Expected: (made + counted) &lt;= (connections), actual: 7 vs 6
[  FAILED  ] Imap.Counts (3204 ms)
[  FAILED  ] 1 test, listed below:
</system-out></testcase>
<testcase name="gateway_e2e_tests" time="3" status="fail"><failure message="Timeout"/>
<system-out>test_b (__main__.G.test_b) ... FAIL

======================================================================
FAIL: test_b (__main__.G.test_b)
----------------------------------------------------------------------
Traceback (most recent call last):
AssertionError: 'reply' not found in ''

----------------------------------------------------------------------
Ran 2 tests in 0.1s
</system-out></testcase>
<testcase name="fine_tests" time="1" status="run"><system-out>all good</system-out></testcase>
</testsuite>
"""


class FailureSummary(unittest.TestCase):
    def test_names_each_failed_test_with_what_it_expected_and_measured(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as f:
            f.write(JUNIT)
            f.flush()
            result = subprocess.run(["/usr/bin/python3", FAILURES, f.name], capture_output=True,
                                    text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        out = result.stdout
        self.assertIn("FAILED imap_session_tests (Failed", out)
        self.assertIn("[Imap.Counts]", out)
        self.assertIn("Expected: (made + counted) <= (connections), actual: 7 vs 6", out)
        self.assertNotIn("noise", out)
        self.assertIn("FAILED gateway_e2e_tests (Timeout", out)
        self.assertIn("AssertionError: 'reply' not found in ''", out)
        self.assertNotIn("fine_tests", out)


if __name__ == "__main__":
    unittest.main()
