"""The table of Authentication-Results values read by python3-authres, as a second opinion.

Run by Debian's /usr/bin/python3 with the table file as its argument. envoy's own test
(mime_tests, AuthenticationResultsTest.TableOfFields) checks each "want:" line against envoy's
tokenizer; this test checks the same lines against python3-authres, so that a reading both
parsers agree on is not a guess of one of them. Cases with an "oracle:" line are where the two
are known to differ (the line says why) and are skipped.
"""
import sys
import unittest

import authres

TABLE = None


def reading(value):
    try:
        field = authres.AuthenticationResultsHeader.parse_value(value)
    except Exception:  # authres raises its own SyntaxError and others
        return "ERROR"
    out = field.authserv_id.lower()
    if field.version:
        out += " v" + str(field.version)
    for r in field.results:
        out += " ; " + r.method.lower() + ("/" + r.version if r.version else "") + "="
        out += r.result.lower()
        if r.reason:
            out += " reason=" + r.reason
        for p in r.properties:
            out += " " + p.type.lower() + "." + p.name.lower() + "=" + p.value
    return out


def cases():
    why, case = "", None
    with open(TABLE, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if line.startswith("# "):
                why = line[2:]
            elif line.startswith("in: "):
                value = line[4:].replace("\\r", "\r").replace("\\n", "\n").replace("\\t", "\t")
                case = {"why": why, "in": value, "want": None, "oracle": None}
                yield case
            elif line.startswith("want: "):
                case["want"] = line[6:]
            elif line.startswith("oracle: "):
                case["oracle"] = line[8:]


class OracleTest(unittest.TestCase):
    def test_table_agrees_with_authres(self):
        checked = 0
        for case in list(cases()):
            if case["oracle"]:
                continue
            with self.subTest(case["why"]):
                self.assertEqual(reading(case["in"]), case["want"])
                checked += 1
        self.assertGreater(checked, 0, "no case was read from " + TABLE)


if __name__ == "__main__":
    TABLE = sys.argv.pop(1)
    unittest.main()
