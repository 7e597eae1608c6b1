"""envoyd as a process: the registration commands and what they leave in the store and the
unit directory, an unregistered start, runs under a stand-in service manager with the syslog
datagrams observed as sent, and a local run."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import envoytest  # noqa: E402

APP_ID = "{6F1C2A54-3B8E-4D7A-9E21-5C0B8A7D4E93}"
HKCR = "HKEY_CLASSES_ROOT"
PRODUCT_KEY = r"SOFTWARE\Corvane Software\Corvane SOAP Mail Server\1.0"
ENVOYD = envoytest.program("envoyd")


sz = envoytest.reg_sz


# The status line of a service with no entries: what the start did, and the sessions' counts.
NO_MAILBOXES_STATUS = (
    "STATUS=Polling 0 mailboxes every 600 s; 0 working, 0 waiting, 0 idle; 0 replies queued; 0 "
    "requests set aside")

class EnvoydTestCase(unittest.TestCase):
    def setUp(self):
        self.root = envoytest.ScratchRoot()
        self.addCleanup(self.root.close)

    def envoyd(self, *args, **kwargs):
        return self.root.run([ENVOYD, *args], **kwargs)

    def register(self, switch="-Install"):
        result = self.envoyd(switch)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def store(self):
        return envoytest.StoreReader(self.root)


class RegistrationTest(EnvoydTestCase):
    def test_install_writes_app_id_keys_and_a_verifiable_unit(self):
        self.register("-Install")
        store = self.store()
        self.assertEqual(store.values(HKCR, f"AppID\\{APP_ID}"), {
            "": sz("envoyd"), "LocalService": sz("envoyd"), "ServiceParameters": sz("-Service")})
        self.assertEqual(store.values(HKCR, "AppID\\envoyd.EXE"), {"AppID": sz(APP_ID)})

        with open(self.root.unit_path()) as unit:
            text = unit.read()
        lines = text.splitlines()
        self.assertIn("Type=notify", lines)
        self.assertIn(f'ExecStart="{os.path.realpath(ENVOYD)}"', lines)
        self.assertIn("After=network-online.target", lines)
        self.assertIn("Wants=network-online.target", lines)
        self.assertNotIn("[Install]", lines, "demand start: nothing enables the unit")
        self.assertEqual(os.stat(self.root.unit_path()).st_mode & 0o777, 0o644)

        analyze = shutil.which("systemd-analyze")
        if analyze:
            verify = subprocess.run([analyze, "verify", self.root.unit_path()],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_reinstall_regserver_and_unregserver(self):
        self.register("-Install")
        os.truncate(self.root.unit_path(), 0)  # a stale unit: Install removes and recreates it
        self.register("/install")
        self.assertGreater(os.path.getsize(self.root.unit_path()), 0)

        # RegServer: registered for local runs only; the service goes.
        self.register("-RegServer")
        self.assertFalse(os.path.exists(self.root.unit_path()))
        values = self.store().values(HKCR, f"AppID\\{APP_ID}")
        self.assertEqual(values[""], sz("envoyd"))
        self.assertNotIn("LocalService", values)

        self.register("-UnregServer")
        store = self.store()
        self.assertFalse(store.key_exists(HKCR, f"AppID\\{APP_ID}"))
        self.assertFalse(store.key_exists(HKCR, "AppID\\envoyd.EXE"))
        self.assertTrue(store.key_exists(HKCR, "AppID"), "the AppID key itself stays")
        self.assertFalse(os.path.exists(self.root.unit_path()))

    def test_unit_failures_are_reported_and_registration_still_succeeds(self):
        cases = [
            # (what is in the way, text on standard error)
            ("file", "envoyd: Couldn't open service manager"),  # no unit directory possible
            ("directory", "envoyd: Couldn't create service"),    # the unit path is taken
        ]
        for obstacle, text in cases:
            with self.subTest(obstacle=obstacle):
                root = envoytest.ScratchRoot()
                self.addCleanup(root.close)
                if obstacle == "file":
                    open(root.file("/etc"), "w").close()
                else:
                    os.makedirs(root.unit_path())
                result = root.run([ENVOYD, "-Install"])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr.splitlines()[0], text)
                store = envoytest.StoreReader(root)
                self.assertIn("LocalService", store.values(HKCR, f"AppID\\{APP_ID}"))

    @unittest.skipIf(envoytest.SyslogCapture.unavailable_reason(),
                     "a read-only unit directory needs root and bwrap")
    def test_unit_that_cannot_be_deleted_is_reported(self):
        self.register("-Install")
        unit_dir = os.path.dirname(self.root.unit_path())
        result = self.root.run(["bwrap", "--bind", "/", "/", "--ro-bind", unit_dir, unit_dir,
                                "--", ENVOYD, "-UnregServer"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.splitlines()[0], "envoyd: Service could not be deleted")
        self.assertTrue(os.path.exists(self.root.unit_path()))
        self.assertFalse(self.store().key_exists(HKCR, f"AppID\\{APP_ID}"))

    def test_unregistered_start_exits_with_the_store_error_and_names_the_fix(self):
        for args in ([], ["-Service"], ["-Install", "now"]):
            with self.subTest(args=args):
                result = self.envoyd(*args)
                self.assertEqual(result.returncode, 2)  # ERROR_FILE_NOT_FOUND
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("envoyd: not registered"), lines[0])
                self.assertIn("envoyd -Install", lines[0])
        self.assertFalse(os.path.exists(self.root.store_path()), "looking creates no store")

        # A store that exists but holds no registration.
        self.register("-RegServer")
        self.register("-UnregServer")
        result = self.envoyd()
        self.assertEqual(result.returncode, 2)
        self.assertIn("envoyd -Install", result.stderr)


class ServiceRunTest(EnvoydTestCase):
    def test_ready_then_stopping_after_sigterm_and_exit_zero(self):
        self.register("-Install")
        with envoytest.ServiceRun(self.root, [ENVOYD, "-Service"]) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1"), run.notify.lines())
            self.assertIsNotNone(run.notify.wait_for(NO_MAILBOXES_STATUS))
            self.assertEqual(run.stop(), 0, run.stderr)
            lines = run.notify.lines()
        self.assertEqual(lines, ["STATUS=Starting", "READY=1", "STATUS=Running",
                                 NO_MAILBOXES_STATUS,
                                 "STOPPING=1", "STATUS=Stopping", "STATUS=Stopped"])
        self.assertEqual(run.stdout, "", "as a service nothing goes to standard output")

    def test_a_second_envoyd_on_the_same_root_refuses_to_start(self):
        self.register("-Install")
        lock = self.root.file("/var/lib/envoy/envoyd.lock")
        text = f"another envoyd is already running on this root (it holds {lock}); not started"
        scratch = tempfile.mkdtemp(prefix="envoy-syslog-")
        self.addCleanup(shutil.rmtree, scratch, True)
        syslog = None if envoytest.SyslogCapture.unavailable_reason() else \
            envoytest.SyslogCapture(scratch)
        if syslog:
            self.addCleanup(syslog.close)
        with envoytest.ServiceRun(self.root, [ENVOYD]) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1"))
            # A second service start, and a local run: both refused.
            argv = syslog.wrap([ENVOYD]) if syslog else [ENVOYD]
            with envoytest.ServiceRun(self.root, argv) as second:
                self.assertEqual(second.wait(timeout=10), 3)
                self.assertEqual(second.stderr, f"envoyd: {text}\n")
                self.assertNotIn("READY=1", second.notify.lines())
            local = self.root.run(argv, timeout=10)
            self.assertEqual((local.returncode, local.stdout, local.stderr),
                             (3, "", f"envoyd: {text}\n"))
            if syslog:
                # The datagrams arrive a little after the processes have ended.
                deadline = time.monotonic() + 10
                while len(syslog.texts()) < 2 and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(syslog.texts(), [text, text])
            self.assertIsNone(run.process.poll(), "the first keeps running")
            self.assertEqual(run.stop(), 0, run.stderr)
        # The lock ends with its process: the next start runs.
        with envoytest.ServiceRun(self.root, [ENVOYD]) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1"))
            self.assertEqual(run.stop(), 0, run.stderr)
        # The registration commands take no lock.
        with envoytest.ServiceRun(self.root, [ENVOYD]) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1"))
            self.register("-Install")
            self.assertEqual(run.stop(), 0, run.stderr)

    def test_stand_in_service_manager_tool(self):
        self.register("-Install")
        result = self.root.run([envoytest.service_manager_tool(), "--stop-after", "0.2", "--",
                                ENVOYD], timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        shown = [line.split(" ", 2)[2] for line in lines
                 if line.startswith("envoy-service-manager: +")]
        # The stop comes a fixed time after READY=1, whatever envoyd has reported by then: the
        # status line (after the first look at the mailboxes) comes before the stop or not at
        # all on a busy machine. What is certain is the order of the rest.
        after_ready = [text for text in shown[shown.index("READY=1"):]
                       if text != NO_MAILBOXES_STATUS]
        self.assertEqual(after_ready, ["READY=1", "STATUS=Running", "STOPPING=1",
                                       "STATUS=Stopping", "STATUS=Stopped"], result.stdout)
        self.assertLessEqual(shown.count(NO_MAILBOXES_STATUS), 1, result.stdout)
        ready = next(i for i, line in enumerate(lines)
                     if line.startswith("envoy-service-manager: +") and line.endswith(" READY=1"))
        self.assertIn("envoy-service-manager: sending SIGTERM", lines[ready:], result.stdout)
        self.assertTrue(result.stdout.endswith("envoy-service-manager: exit status 0\n"))


@unittest.skipIf(envoytest.SyslogCapture.unavailable_reason(),
                 envoytest.SyslogCapture.unavailable_reason())
class SyslogTest(EnvoydTestCase):
    def setUp(self):
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="envoy-syslog-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.syslog = envoytest.SyslogCapture(self.scratch)
        self.addCleanup(self.syslog.close)

    def test_start_bad_request_and_stop_are_logged(self):
        self.register("-Install")
        with envoytest.ServiceRun(self.root, [ENVOYD], syslog=self.syslog) as run:
            self.assertIsNotNone(run.notify.wait_for("READY=1"))
            self.assertTrue(self.syslog.wait_for("Service started"), self.syslog.texts())
            run.signal(signal.SIGHUP)
            self.assertTrue(self.syslog.wait_for("Bad service request"), self.syslog.texts())
            self.assertEqual(run.stop(), 0, run.stderr)
        self.assertTrue(self.syslog.wait_for("Service stopped"))
        messages = self.syslog.messages()
        self.assertEqual([m.text for m in messages],
                         ["Service started", "Bad service request", "Service stopped"])
        for message in messages:
            self.assertEqual((message.priority, message.ident), (envoytest.LOG_DAEMON_INFO,
                                                                 "envoyd"))
        self.assertEqual(len({m.pid for m in messages}), 1)

    def test_settings_that_cannot_be_read_are_logged_and_the_service_keeps_running(self):
        self.register("-Install")
        # Another program holds the store's write lock: the registration can still be read,
        # but the configuration's keys cannot be created (after the store's busy timeout).
        lock = envoytest.StoreLock(self.root.store_path())
        self.addCleanup(lock.release)
        with envoytest.ServiceRun(self.root, [ENVOYD], syslog=self.syslog) as run:
            # READY follows the reading of the settings, which waits out the store's lock.
            self.assertIsNotNone(run.notify.wait_for("READY=1", timeout=60))
            self.assertTrue(self.syslog.wait_for("Attempt to read Registry settings failed!",
                                                 timeout=30), self.syslog.texts())
            self.assertIsNotNone(run.notify.wait_for(
                "STATUS=Not polling: the settings could not be read"))
            self.assertIsNone(run.process.poll(), "the service stays running")
            self.assertEqual(run.stop(), 0, run.stderr)
        self.assertTrue(self.syslog.wait_for("Service stopped"))
        self.assertEqual(self.syslog.texts(), ["Service started",
                                               "Attempt to read Registry settings failed!",
                                               "Service stopped"])

    def test_an_entry_whose_name_is_too_long_is_skipped_and_the_others_are_served(self):
        self.register("-Install")
        mappings = "HKLM\\SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0\\Mappings"
        record = ";".join(["127.0.0.1", "110", "box", "pw", "http://127.0.0.1:1/", "urn:a",
                           "127.0.0.1", "25", "gw.example", "gw@example", "1", "", "0", "0",
                           "", ""])
        long_name = "long-" + "n" * 507  # 512 characters; envoyd reads names of up to 511
        for name in ("good", long_name):
            result = self.root.run([envoytest.program("envoyreg"), "set", mappings, name, "sz",
                                    record])
            self.assertEqual(result.returncode, 0, result.stderr)
        skipped = ("Error: Service map entry skipped: its name has 512 characters, more than "
                   "the 511 that can be read: <long-" + "n" * 115 + "...>")
        with envoytest.ServiceRun(self.root, [ENVOYD], syslog=self.syslog) as run:
            self.assertIsNotNone(run.notify.wait_for(
                "STATUS=Polling 1 mailbox every 600 s; 0 working, 0 waiting, 1 idle; 0 replies "
                "queued; 0 requests set aside"), run.notify.lines())
            self.assertEqual(run.stop(), 0, run.stderr)
        self.assertTrue(self.syslog.wait_for("Service stopped"))
        self.assertEqual(self.syslog.texts(), ["Service started", skipped,
                                               envoytest.UNPROVEN_SENDERS.format("good"),
                                               "Service stopped"])


class CheckTest(EnvoydTestCase):
    """envoyd --check and envoyctl check read the store as envoyd would: a clean one passes, a
    slip is found at its path; neither changes the store."""

    def test_a_clean_store_passes_and_a_slip_is_found_with_its_path(self):
        self.register("-Install")
        envoyreg = envoytest.program("envoyreg")
        envoyctl = envoytest.program("envoyctl")
        product = "HKEY_LOCAL_MACHINE\\" + PRODUCT_KEY
        for program in ([ENVOYD, "--check"], [envoyctl, "check"]):
            with self.subTest(program=program[0]):
                result = self.root.run(program)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("has no findings", result.stdout)
        set_result = self.root.run([envoyreg, "set", product, "PollingIntervall", "dword", "30"])
        self.assertEqual(set_result.returncode, 0, set_result.stderr)
        self.assertIn("did you mean PollingInterval?", set_result.stderr)
        for program in ([ENVOYD, "--check"], [envoyctl, "check"]):
            with self.subTest(program=program[0]):
                result = self.root.run(program)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stdout.splitlines()[0],
                                 product + "\\PollingIntervall: envoyd reads no value of this "
                                 "name (did you mean PollingInterval?); it is ignored")
                self.assertTrue(result.stdout.endswith(" finding in " + self.root.store_path()
                                                       + ".\n"), result.stdout)


class LocalRunTest(EnvoydTestCase):
    def test_texts_go_to_standard_output_and_the_run_says_what_it_is(self):
        # Registered for local runs, or as a service but not started by the service manager;
        # a word that is no switch starts the same run.
        for switch, argv in (("-RegServer", [ENVOYD]), ("-Install", [ENVOYD]),
                             ("-Install", [ENVOYD, "-Bogus"])):
            with self.subTest(switch=switch, argv=argv):
                self.register(switch)
                process = subprocess.Popen(argv, env=self.root.env(), text=True,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    first = process.stdout.readline()
                    self.assertEqual(first, "Service started\n")
                    process.send_signal(signal.SIGTERM)
                    out, err = process.communicate(timeout=10)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(out, "", "a local run logs nothing more, not even the stop")
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertTrue(lines[0].startswith("envoyd: this is a local run, not started "
                                                    "by a service manager: it polls no mailbox"),
                                err)
                self.assertIn(f"(ENVOY_ROOT <{self.root.path}>, settings store "
                              f"{self.root.path}/var/lib/envoy/registry.db)", lines[0])
                self.assertIn("systemctl start envoyd", lines[0])
                self.assertEqual(lines[1], "envoyd: the local run has stopped.")
                # A local run never reads the configuration: the keys stay uncreated.
                self.assertFalse(self.store().key_exists(
                    "HKEY_LOCAL_MACHINE", "SOFTWARE\\Corvane Software"))


if __name__ == "__main__":
    envoytest.main(verbosity=2)
