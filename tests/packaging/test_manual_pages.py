"""The manual pages against the code they describe: every value of the product key that
config/GatewayConfig.h reads has its line in envoyd(8), with its type and default, and the
stop that SIGNALS describes is the one service/PollScheduler.h makes."""

import os
import re
import unittest

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


def read(path):
    with open(os.path.join(SOURCE_DIR, path)) as f:
        return f.read()


def number(expression):
    """A constant's value from its C++ initialiser: digits, u suffixes, * and <<."""
    text = re.sub(r"(\d+)u\b", r"\1", expression)
    if not re.fullmatch(r"[\d\s*<()]+", text):
        raise ValueError(f"not a plain number: {expression}")
    return eval(text)  # noqa: S307 - digits and operators only, checked above


def product_values(header):
    """[(name, store type, default or None)] of the product key's values."""
    types = dict(re.findall(r'^//\s+"(\w+)"\s+(REG_\w+)', header, re.M))
    defaults = {stem: number(value) for stem, value in
                re.findall(r"inline constexpr uint32_t kDefault(\w+) = ([^;]+);", header)}
    values = []
    for stem, name in re.findall(r'inline constexpr const char\* k(\w+)ValueName = "(\w+)";',
                                 header):
        values.append((name, types.get(name), defaults.get(stem)))
    return values


def section(page, title):
    match = re.search(r"^\.SH " + re.escape(title) + r"\n(.*?)(?=^\.SH )", page, re.M | re.S)
    return match.group(1) if match else ""


def items(text):
    """{name: text} of the .TP items whose tag is `.BR name " (...)"`."""
    found = {}
    for match in re.finditer(r'^\.TP\n\.BR (\w+) "([^"]*)"\n(.*?)(?=^\.(?:TP|SS|SH)\b)', text,
                             re.M | re.S):
        found[match.group(1)] = match.group(2) + "\n" + match.group(3)
    return found


class EnvoydPageTest(unittest.TestCase):
    page = read("docs/man/envoyd.8")

    def test_every_product_key_value_with_its_type_and_default(self):
        values = product_values(read("config/GatewayConfig.h"))
        self.assertGreaterEqual(len(values), 6, "the header's names were not found")
        listed = items(section(self.page, "SETTINGS"))
        for name, store_type, default in values:
            with self.subTest(value=name):
                self.assertIn(name, listed, "envoyd(8) SETTINGS has no line for it")
                text = listed[name]
                self.assertIsNotNone(store_type, "the header's table gives no type")
                self.assertIn({"REG_DWORD": "(dword", "REG_SZ": "(sz"}[store_type], text)
                if default is not None:
                    self.assertRegex(text, rf"default {default}\b")

    def test_the_stop_takes_what_the_scheduler_gives_it(self):
        header = read("service/PollScheduler.h")
        grace = int(re.search(r"kStopGraceMs = (\d+);", header).group(1))
        abandon = int(re.search(r"kAbandonWaitMs = (\d+);", header).group(1))
        signals = " ".join(section(self.page, "SIGNALS").split())
        self.assertIn(f"get {grace / 1000:g} seconds", signals)
        bound = re.search(r"in at most (\d+) seconds", signals)
        self.assertIsNotNone(bound, signals)
        self.assertLessEqual((grace + abandon) / 1000, int(bound.group(1)))

    def test_the_name_limit_in_one_unit(self):
        limit = int(re.search(r"kMaxEntryNameLength = (\d+);",
                              read("config/GatewayConfig.h")).group(1))
        for path in ("README.md", "docs/man/envoyd.8", "docs/man/envoycfg.1",
                     "docs/envoycfg.md"):
            with self.subTest(path=path):
                text = " ".join(read(path).split())
                self.assertIn(f"{limit} bytes", text)
                # The system log's text is quoted as envoyd writes it; the rest counts bytes.
                prose = text.replace(f"more than the {limit} that can be read", "")
                self.assertNotRegex(prose, rf"\b{limit} characters")


class EnvoyctlPageTest(unittest.TestCase):
    """envoyctl(8) against envoyctl's usage, its exit statuses and the control socket's limits."""

    page = read("docs/man/envoyctl.8")

    def test_every_command_of_the_usage(self):
        usage = re.search(r'kUsage\[\] =\n(.*?);', read("ctl/EnvoyCtlCommand.cpp"), re.S).group(1)
        commands = set(re.findall(r"envoyctl (\w+)", usage))
        self.assertGreaterEqual(len(commands), 6, usage)
        tags = set(re.findall(r"^\.TP\n\.B[RI]? (\w+)", section(self.page, "COMMANDS"), re.M))
        for command in commands:
            with self.subTest(command=command):
                self.assertIn(command, tags, "no item in COMMANDS")
                self.assertIn(f".B envoyctl {command}", section(self.page, "SYNOPSIS"))

    def test_the_exit_statuses(self):
        statuses = re.search(r"enum ControlStatus : int \{(.*?)\};", read("service/ControlProtocol.h"),
                             re.S).group(1)
        codes = dict(re.findall(r"kControl(\w+) = (\d+),", statuses))
        self.assertEqual(sorted(codes.values()), ["0", "1", "2", "3", "4"])
        listed = re.findall(r"^\.TP\n\.B (\d+)$", section(self.page, "EXIT STATUS"), re.M)
        self.assertEqual(sorted(listed), sorted(codes.values()))

    def test_the_socket_and_its_limits(self):
        header = read("service/ControlServer.h")
        path = re.search(r'kControlSocketPath\[\] = "([^"]+)"', header).group(1)
        deadline = int(re.search(r"kControlDeadlineMs = (\d+);", header).group(1))
        wait = int(re.search(r"order_wait_ms = (\d+);", header).group(1))
        longest = int(re.search(r"kLongestRequest = (\d+);",
                                read("service/ControlProtocol.h")).group(1))
        self.assertIn(path, section(self.page, "FILES"))
        access = " ".join(section(self.page, "ACCESS").split())
        self.assertIn(f"{deadline // 1000} seconds to send its request", access)
        self.assertIn(f"at most {longest} bytes", access)
        self.assertIn("mode 0660", access)
        self.assertIn(f"up to {wait // 1000} seconds", " ".join(section(self.page, "SAFETY").split()))


PAGES = {"envoyd": "docs/man/envoyd.8", "envoyreg": "docs/man/envoyreg.8",
         "envoyctl": "docs/man/envoyctl.8", "envoycfg": "docs/man/envoycfg.1"}
SECTIONS = {"envoyd": 8, "envoyreg": 8, "envoyctl": 8, "envoycfg": 1}


class PackagePagesTest(unittest.TestCase):
    """What the pages point to is where the package puts it, and they point to each other."""

    def test_each_page_names_the_others_in_see_also(self):
        for name, path in PAGES.items():
            see_also = section(read(path) + ".SH END\n", "SEE ALSO")
            for other in PAGES:
                if other == name:
                    continue
                with self.subTest(page=name, other=other):
                    self.assertIn(f".BR {other} ({SECTIONS[other]})", see_also)

    def test_every_document_a_page_names_is_installed_there(self):
        installed = {os.path.basename(line.strip().rstrip("/"))
                     for line in read("debian/envoy.docs").splitlines() if line.strip()}
        for name, path in PAGES.items():
            page = read(path)
            with self.subTest(page=name):
                self.assertNotRegex(page, r"(?<![/\w])docs/\w", "a path of the source tree")
                for document in re.findall(r"/usr/share/doc/envoy/([\w-]+(?:\.\w+)?)", page):
                    self.assertIn(document, installed, f"{document} is not in envoy.docs")

    def test_envoyreg_lists_every_value_envoyd_reads(self):
        settings = section(read("docs/man/envoyreg.8"), "SETTINGS")
        for value, _, _ in product_values(read("config/GatewayConfig.h")):
            with self.subTest(value=value):
                self.assertIn(f".B {value}\n", settings)

    def test_the_package_description_names_every_program(self):
        control = read("debian/control")
        description = control[control.index("Package: envoy\n"):control.index("Package: envoycfg")]
        for program in ("envoyd", "envoyreg", "envoyctl"):
            with self.subTest(program=program):
                self.assertIn(program, description)


if __name__ == "__main__":
    unittest.main(verbosity=2)
