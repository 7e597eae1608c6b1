#!/usr/bin/python3
"""ctest-failures.py JUNIT.xml...: prints every failed test of ctest's JUnit reports.

For each ctest test that failed (or timed out) it prints the test's name, why ctest counted it
failed, and the lines of its output that say what was expected and what was measured: the
failure blocks of GoogleTest (from "file:line: Failure" to the test's "[  FAILED  ]" line),
those of Python's unittest (from "FAIL:" or "ERROR:" to the end of the traceback), or, for
any other output, its last lines. Used by scripts/test.sh for the summary at the end of a run.
Exit status: 0 when nothing failed, 1 otherwise.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

MAX_LINES_PER_TEST = 60
TAIL_LINES = 15

GTEST_FAILURE = re.compile(r"(: Failure$|^unknown file: Failure|: error: )")
GTEST_END = re.compile(r"^\[  FAILED  \] \S+ \(")
GTEST_START = re.compile(r"^\[ RUN      \] (\S+)")
UNITTEST_START = re.compile(r"^(FAIL|ERROR): ")
UNITTEST_RULE = re.compile(r"^(-{20,}|={20,})$")
SANITIZER = re.compile(r"(==\d+==ERROR|runtime error:|WARNING: ThreadSanitizer|SUMMARY: \w+Sanitizer)")


def failure_lines(output):
    """The lines of one test's output that say why it failed."""
    lines = output.splitlines()
    picked = []
    current_case = None
    block = None  # "gtest" or "unittest" while inside a failure block
    for line in lines:
        start = GTEST_START.match(line)
        if start:
            current_case, block = start.group(1), None
            continue
        if block == "unittest" and UNITTEST_RULE.match(line):
            # The rule right under the "FAIL:" header opens the traceback; the next one ends it.
            if not UNITTEST_START.match(picked[-1]):
                block = None
            continue
        if UNITTEST_START.match(line):
            block = "unittest"
        elif block is None and GTEST_FAILURE.search(line):
            block = "gtest"
            if current_case:
                picked.append(f"[{current_case}]")
        if block is not None or SANITIZER.search(line):
            picked.append(line)
        if block == "gtest" and GTEST_END.match(line):
            block = None
    if not picked:
        picked = [line for line in lines if line.strip()][-TAIL_LINES:]
    if len(picked) > MAX_LINES_PER_TEST:
        left = len(picked) - MAX_LINES_PER_TEST
        picked = picked[:MAX_LINES_PER_TEST] + [f"... {left} more lines in the phase's log"]
    return picked


def main(paths):
    failures = 0
    for path in paths:
        try:
            root = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            print(f"   cannot read {path}: {error}")
            failures += 1
            continue
        for case in root.iter("testcase"):
            failure = case.find("failure")
            if case.get("status") not in ("fail",) and failure is None:
                continue
            failures += 1
            reason = (failure.get("message") if failure is not None else None) or "Failed"
            print(f"   FAILED {case.get('name')} ({reason}, {case.get('time', '?')} s)")
            out = case.find("system-out")
            for line in failure_lines(out.text if out is not None and out.text else ""):
                print(f"   | {line}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
