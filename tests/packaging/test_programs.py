"""What the package relies on in the installed programs: --help and --version of all three,
the version from the build, -Install beside a packaged unit, and root's edits keeping the
daemon's files the daemon's."""

import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "service"))
import envoytest  # noqa: E402

APP_ID = "{6F1C2A54-3B8E-4D7A-9E21-5C0B8A7D4E93}"
HKCR = "HKEY_CLASSES_ROOT"
PACKAGED_UNIT = os.path.join(SOURCE_DIR, "debian", "envoy.envoyd.service")


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(envoy VERSION ([0-9.]+)", f.read()).group(1)


class HelpAndVersionTest(unittest.TestCase):
    def setUp(self):
        self.root = envoytest.ScratchRoot()
        self.addCleanup(self.root.close)

    def programs(self):
        names = ["envoyd", "envoyreg", "envoyctl", "envoycfg"]
        return [n for n in names if os.path.exists(envoytest.program(n))]

    def test_help_and_version_go_to_standard_output_with_status_zero(self):
        version = project_version()
        self.assertIn("envoycfg", self.programs(), "the tool is built")
        for name in self.programs():
            with self.subTest(program=name):
                # No display, no store: neither is needed.
                env = self.root.env()
                env.pop("DISPLAY", None)
                env.pop("WAYLAND_DISPLAY", None)
                env["QT_QPA_PLATFORM"] = "xcb"
                result = self.root.run([envoytest.program(name), "--help"], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(f"Usage: {name}"), result.stdout)
                self.assertIn("--version", result.stdout)
                self.assertEqual(result.stderr, "")
                result = self.root.run([envoytest.program(name), "--version"], env=env)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{name} {version}\n", ""))
        self.assertFalse(os.path.exists(self.root.store_path()), "no store was made")

    def test_envoyd_usage_names_every_switch(self):
        result = self.root.run([envoytest.program("envoyd"), "--help"])
        for switch in ("-Install", "-RegServer", "-UnregServer", "--help", "--version"):
            self.assertIn(switch, result.stdout)

    def test_the_switches_still_count_only_as_the_last_word(self):
        # "--help" with more words is no longer help: the switch scan reads the line as before.
        cases = [
            (["--help", "-RegServer"], 0, ""),     # registers for local runs
            (["-Install", "--help"], 2, "envoyd: not registered"),  # a plain start, unregistered
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                root = envoytest.ScratchRoot()
                self.addCleanup(root.close)
                result = root.run([envoytest.program("envoyd"), *args])
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stderr.startswith(err), result.stderr)
                self.assertNotIn("Usage", result.stdout)

    def test_envoycfg_without_a_display_says_so_in_one_line(self):
        # Qt would abort with its plugin message (status 134).
        cases = [
            {"platform": None, "args": []},
            {"platform": "xcb", "args": []},
            {"platform": "wayland", "args": []},
            {"platform": "wayland;xcb", "args": []},
            {"platform": "offscreen", "args": ["-platform", "xcb"]},
        ]
        for case in cases:
            with self.subTest(**case):
                env = self.root.env()
                for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
                    env.pop(name, None)
                if case["platform"]:
                    env["QT_QPA_PLATFORM"] = case["platform"]
                result = self.root.run([envoytest.program("envoycfg"), *case["args"]], env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, r"^envoycfg: cannot open a display: .*envoyreg "
                                                r"edits the settings store without one\n$")
        self.assertFalse(os.path.exists(self.root.store_path()), "no store was made")

    def test_reading_a_fresh_root_creates_no_store(self):
        envoyreg = envoytest.program("envoyreg")
        query = self.root.run([envoyreg, "query", r"HKLM\SOFTWARE\Nope"])
        self.assertEqual((query.returncode, query.stdout, query.stderr), (0, "", ""))
        export = self.root.run([envoyreg, "export"])
        self.assertEqual((export.returncode, export.stdout, export.stderr), (0, "", ""))
        self.assertEqual(os.listdir(self.root.path), [], "nothing was created in the root")

    def test_the_installed_unit_restarts_a_failed_daemon_within_a_limit_and_has_room_for_files(self):
        result = self.root.run([envoytest.program("envoyd"), "-Install"])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.root.unit_path()) as f:
            text = f.read()
        unit, service = text.split("[Service]\n")
        for line in ("StartLimitIntervalSec=600", "StartLimitBurst=5"):
            self.assertIn(line, unit.splitlines())
        for line in ("Restart=on-failure", "RestartSec=5", "LimitNOFILE=65536"):
            self.assertIn(line, service.splitlines())

    def test_changelog_names_the_build_version(self):
        with open(os.path.join(SOURCE_DIR, "debian", "changelog")) as f:
            first = f.readline()
        self.assertRegex(first, r"^envoy \(" + re.escape(project_version()) + r"-\d+\) ")


class PackagedUnitTest(unittest.TestCase):
    """-Install where the package installed the unit: it registers and writes no unit."""

    def setUp(self):
        self.root = envoytest.ScratchRoot()
        self.addCleanup(self.root.close)
        self.packaged = self.root.file("/lib/systemd/system/envoyd.service")
        os.makedirs(os.path.dirname(self.packaged))
        shutil.copy(PACKAGED_UNIT, self.packaged)

    def envoyd(self, *args):
        result = self.root.run([envoytest.program("envoyd"), *args])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_install_registers_and_touches_no_unit_file(self):
        # A unit in /etc beside the package's is the administrator's: an edited copy of the
        # package's (systemctl edit --full), or one a source installation left.
        os.makedirs(os.path.dirname(self.root.unit_path()))
        admins = b"[Service]\nExecStart=/usr/sbin/envoyd\nUser=envoy\n"
        with open(self.root.unit_path(), "wb") as f:
            f.write(admins)
        with open(self.packaged, "rb") as f:
            packaged = f.read()

        for switch in ("-Install", "-Install", "-RegServer", "-Install", "-UnregServer"):
            with self.subTest(switch=switch):
                self.envoyd(switch)
                values = envoytest.StoreReader(self.root).values(HKCR, f"AppID\\{APP_ID}")
                if switch == "-Install":
                    self.assertEqual(values["LocalService"], envoytest.reg_sz("envoyd"))
                    self.assertEqual(values["ServiceParameters"], envoytest.reg_sz("-Service"))
                elif switch == "-RegServer":
                    self.assertNotIn("LocalService", values)
                else:
                    self.assertIsNone(values)
                with open(self.root.unit_path(), "rb") as f:
                    self.assertEqual(f.read(), admins, "the /etc unit is the administrator's")
                with open(self.packaged, "rb") as f:
                    self.assertEqual(f.read(), packaged, "the package's unit is the package's")

        os.remove(self.root.unit_path())
        self.envoyd("-Install")
        self.assertFalse(os.path.exists(self.root.unit_path()), "no second unit is written")

    def test_usr_lib_counts_as_well(self):
        os.makedirs(self.root.file("/usr/lib/systemd/system"))
        os.rename(self.packaged, self.root.file("/usr/lib/systemd/system/envoyd.service"))
        self.envoyd("-Install")
        self.assertFalse(os.path.exists(self.root.unit_path()))


@unittest.skipIf(os.geteuid() != 0, "files of another user need root")
class RootKeepsTheDaemonsFilesTest(unittest.TestCase):
    """envoyreg run by root in the daemon's directory: what it creates is the daemon's, with
    the usual modes; what exists keeps owner and mode."""

    UID = 64123

    def root_with_daemon_state(self):
        """A scratch root whose /var/lib/envoy belongs to the daemon's user, and that folder."""
        root = envoytest.ScratchRoot()
        self.addCleanup(root.close)
        state = root.file("/var/lib/envoy")
        os.makedirs(state, mode=0o700)
        os.chown(state, self.UID, self.UID)
        return root, state

    def test_store_journal_and_machine_key(self):
        root, state = self.root_with_daemon_state()

        def envoyreg(*args, stdin=None):
            result = root.run([envoytest.program("envoyreg"), *args], input=stdin)
            self.assertEqual(result.returncode, 0, result.stderr)

        envoyreg("set", r"HKLM\SOFTWARE\x", "v", "sz", "1")
        envoyreg("protect", stdin="secret\n")
        expected = {"registry.db": 0o600, "machine.key": 0o600}
        for name, mode in expected.items():
            with self.subTest(file=name):
                st = os.stat(os.path.join(state, name))
                self.assertEqual((st.st_uid, st.st_gid), (self.UID, self.UID))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        # SQLite gives its own journal files to the database's owner.
        for name in os.listdir(state):
            self.assertEqual(os.stat(os.path.join(state, name)).st_uid, self.UID, name)

        # A later edit by root keeps them so.
        os.chmod(os.path.join(state, "registry.db"), 0o600)
        envoyreg("set", r"HKLM\SOFTWARE\x", "v", "sz", "2")
        st = os.stat(os.path.join(state, "registry.db"))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.UID, 0o600))

    def test_a_local_run_by_root_leaves_the_instance_lock_to_the_daemon(self):
        root, state = self.root_with_daemon_state()
        self.assertEqual(root.run([envoytest.program("envoyd"), "-RegServer"]).returncode, 0)
        run = subprocess.Popen([envoytest.program("envoyd")], env=root.env(),
                               stdout=subprocess.PIPE, text=True)
        self.assertEqual(run.stdout.readline(), "Service started\n")
        run.terminate()
        run.communicate(timeout=10)
        st = os.stat(os.path.join(state, "envoyd.lock"))
        self.assertEqual(st.st_uid, self.UID)

    def test_root_directories_stay_roots(self):
        root = envoytest.ScratchRoot()
        self.addCleanup(root.close)
        result = root.run([envoytest.program("envoyreg"), "protect"], input="x\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("registry.db", "machine.key"):
            path = root.file("/var/lib/envoy/" + name)
            if os.path.exists(path):
                self.assertEqual(os.stat(path).st_uid, 0, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
