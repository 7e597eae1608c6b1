"""Helpers for envoy's process tests: the installed programs, scratch roots, a stand-in
service manager's notify socket, syslog capture in a private mount namespace, and a read-only
look into the settings store.

Import it from a test beside it (tests/service is put on sys.path by the test itself):

    sys.path.insert(0, os.path.join(os.environ["ENVOY_SOURCE_DIR"], "tests", "service"))
    import envoytest
"""

import atexit
import collections
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import traceback
import unittest

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
STAGE_DIR = os.environ.get("ENVOY_STAGE", "")
# ENVOY_TEST_CONFINED=1: every ServiceRun starts envoyd as the package's unit does (its user,
# its read-only and writable paths), emulated by tests/packaging/unitsandbox.py.
CONFINED = os.environ.get("ENVOY_TEST_CONFINED") == "1"
if CONFINED:
    import sys
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "packaging"))
    import unitsandbox


# Scratch directories carry the pid of the test that made them ("envoy-run-p1234-..."), and
# beside each is a lock file ("....lock") that the maker holds with flock(2) while the
# directory is in use. They are removed when the test ends, by its own cleanup, at exit or on
# SIGTERM; what a test killed outright (ctest's time limit sends SIGKILL) left behind is swept
# by the next test that starts. Only the lock says whether its maker lives: a pid means nothing
# to a test in a PID namespace of its own (the cluster's nodes, the unit's sandbox), which
# sees none of the machine's other processes, and a pid is soon used again.
_SCRATCH_NAME = re.compile(r"^envoy-.*-p(\d+)-[^.]*$")
_scratch = {}


def scratch_dir(prefix):
    """A new directory in the temporary directory, removed at exit (or by the caller)."""
    path = tempfile.mkdtemp(prefix=f"{prefix}p{os.getpid()}-")
    lock = os.open(path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    _scratch[path] = lock
    return path


def remove_scratch(path):
    shutil.rmtree(path, ignore_errors=True)
    lock = _scratch.pop(path, None)
    try:
        os.unlink(path + ".lock")
    except OSError:
        pass
    if lock is not None:
        os.close(lock)


def _remove_all_scratch():
    for path in list(_scratch):
        remove_scratch(path)


def _maker_is_gone(path):
    """True when nobody holds the directory's lock. A directory without a lock file was made
    before locks were used, or its maker is between mkdtemp and creating the lock: it is
    judged by its age instead (a day)."""
    try:
        lock = os.open(path + ".lock", os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        try:
            return time.time() - os.stat(path).st_mtime > 24 * 3600
        except OSError:
            return False
    except OSError:
        return False  # another user's
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(lock)


def _sweep_stale_scratch():
    top = tempfile.gettempdir()
    try:
        names = os.listdir(top)
    except OSError:
        return
    for name in names:
        path = os.path.join(top, name)
        if not _SCRATCH_NAME.match(name) or path in _scratch or not os.path.isdir(path):
            continue
        if _maker_is_gone(path):
            shutil.rmtree(path, ignore_errors=True)
            try:
                os.unlink(path + ".lock")
            except OSError:
                pass


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised as an interrupt: unittest stops the whole run on it (it would record a
    SystemExit as one test's error and go on), the with-blocks and finally clauses on the way
    out stop what they started, and the exit handler removes the scratch directories."""


_terminated = False


def _exit_on_sigterm(signum, frame):
    global _terminated
    _terminated = True
    raise Terminated(f"signal {signum}")


def _stop_children_if_terminated():
    """After SIGTERM the tests' own cleanups did not run: the peers this process started (its
    children) are stopped here, with SIGTERM, before their scratch directories go."""
    if not _terminated:
        return
    me = str(os.getpid())
    children = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as f:
                # pid (comm) state ppid ...: the command may hold blanks and parentheses.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[1] == me:
            children.append(int(name))
    for pid in children:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    for pid in children:
        while time.monotonic() < deadline:
            try:
                if os.waitpid(pid, os.WNOHANG)[0]:
                    break
            except ChildProcessError:
                break
            time.sleep(0.02)


_sweep_stale_scratch()
atexit.register(_remove_all_scratch)
atexit.register(_stop_children_if_terminated)  # runs first
if (threading.current_thread() is threading.main_thread()
        and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL):
    signal.signal(signal.SIGTERM, _exit_on_sigterm)


def give_to_daemon(path):
    """A directory a test makes where envoyd writes: under ENVOY_TEST_CONFINED it belongs to
    the daemon's user, as it would had envoyd made it."""
    if CONFINED:
        os.chown(path, unitsandbox.DAEMON_UID, unitsandbox.DAEMON_UID)


def program(name):
    """The installed program `name` in $ENVOY_STAGE/bin."""
    return os.path.join(STAGE_DIR, "bin", name)


def service_manager_tool():
    return os.path.join(SOURCE_DIR, "tools", "envoy-service-manager")


class ScratchRoot:
    """A scratch ENVOY_ROOT, removed on close."""

    def __init__(self, prefix="envoy-test-"):
        self.path = scratch_dir(prefix)
        if CONFINED:
            unitsandbox.prepare_root(self.path)

    def env(self, **extra):
        env = dict(os.environ, ENVOY_ROOT=self.path)
        env.pop("NOTIFY_SOCKET", None)
        env.update(extra)
        return env

    def file(self, absolute_path):
        return self.path + absolute_path

    def store_path(self):
        return self.file("/var/lib/envoy/registry.db")

    def unit_path(self, name="envoyd"):
        return self.file(f"/etc/systemd/system/{name}.service")

    def run(self, argv, timeout=30, **kwargs):
        return subprocess.run(argv, env=kwargs.pop("env", None) or self.env(), timeout=timeout,
                              capture_output=True, text=True, **kwargs)

    def close(self):
        remove_scratch(self.path)


class _DatagramCollector:
    """Binds an AF_UNIX datagram socket and collects what arrives, on a thread of its own."""

    def __init__(self, path, passcred=False):
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(path)
        os.chmod(path, 0o666)
        if passcred:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self._sock.settimeout(0.1)
        self._cond = threading.Condition()
        self._items = []  # (monotonic time, text)
        self._stop = False
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while not self._stop:
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self._items.append((time.monotonic(), data.decode("utf-8", "replace")))
                self._cond.notify_all()

    def items(self):
        with self._cond:
            return list(self._items)

    def settle(self, timeout=5):
        """Waits until the datagrams already sent are collected: a program that has ended may
        have sent its last ones a moment before the collector took them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self._sock], [], [], 0)
            if not readable:
                break
            time.sleep(0.01)
        time.sleep(0.05)  # one the collector's thread has taken but not yet stored

    def wait_until(self, predicate, timeout):
        """Waits until predicate(items) is true; returns it, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate(list(self._items))
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def close(self):
        self._stop = True
        self._thread.join()
        self._sock.close()


SyslogMessage = collections.namedtuple("SyslogMessage", "priority ident pid text")
_SYSLOG_LINE = re.compile(r"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^\[:]+)\[(\d+)\]: (.*)$",
                          re.S)

LOG_DAEMON_INFO = 3 * 8 + 6  # facility LOG_DAEMON, severity LOG_INFO

# The start-up report's line for an enabled entry that proves no sender (SenderProof none).
UNPROVEN_SENDERS = ("Entry <{}>: sender proof: none - anyone who can mail this mailbox can call "
                    "its service.")


class SyslogCapture:
    """Receives what a program sends to syslog(3).

    There is no /dev/log on the test machines, so the program is run in a private mount
    namespace (bubblewrap) whose /dev/log is this capture's socket; the host's /dev is left
    alone. Needs root and bwrap: see unavailable_reason().
    """

    def __init__(self, directory):
        self._collector = _DatagramCollector(os.path.join(directory, "log"))

    @staticmethod
    def unavailable_reason():
        if os.geteuid() != 0:
            return "observing syslog needs root (a private mount namespace for /dev/log)"
        if shutil.which("bwrap") is None:
            return "observing syslog needs bwrap (package bubblewrap)"
        return None

    def wrap(self, argv):
        """argv run with this capture as /dev/log."""
        return ["bwrap", "--bind", "/", "/", "--dev", "/dev", "--bind", self._collector.path,
                "/dev/log", "--"] + list(argv)

    def messages(self):
        result = []
        for _, line in self._collector.items():
            match = _SYSLOG_LINE.match(line)
            if match:
                result.append(SyslogMessage(int(match.group(1)), match.group(2),
                                            int(match.group(3)), match.group(4)))
            else:
                result.append(SyslogMessage(None, None, None, line))
        return result

    def texts(self):
        return [message.text for message in self.messages()]

    def wait_for(self, text, timeout=30):
        """True once a message with exactly `text` has arrived."""
        return bool(self._collector.wait_until(
            lambda _: any(m.text == text for m in self.messages()), timeout))

    def close(self):
        self._collector.close()


class NotifyListener:
    """The service manager's end of sd_notify: a datagram socket named by NOTIFY_SOCKET."""

    def __init__(self, directory):
        self._collector = _DatagramCollector(os.path.join(directory, "notify"), passcred=True)

    @property
    def path(self):
        return self._collector.path

    def lines(self):
        """Every assignment received, in order ("READY=1", "STATUS=...")."""
        return [line for _, text in self._collector.items() for line in text.split("\n") if line]

    def wait_for(self, line, timeout=30):
        """The monotonic time at which `line` arrived, or None after `timeout` seconds."""
        def seen(items):
            for when, text in items:
                if line in text.split("\n"):
                    return when
            return None
        return self._collector.wait_until(seen, timeout)

    def close(self):
        self._collector.close()


def _command_name(pid):
    """The first word of the process's command line, or None."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode()
    except (OSError, UnicodeDecodeError):
        return None


class ServiceRun:
    """One run of a program under the stand-in service manager (NOTIFY_SOCKET set), optionally
    with syslog captured. Use as a context manager; the program is killed at the end if it still
    runs."""

    def __init__(self, root, argv, syslog=None, env=None, open_files=None):
        """`open_files`: (soft, hard) RLIMIT_NOFILE of the program (and its wrappers)."""
        self.scratch = scratch_dir("envoy-run-")
        self.notify = NotifyListener(self.scratch)
        self.syslog = syslog
        command = syslog.wrap(argv) if syslog else list(argv)
        notify_socket = self.notify.path
        self.confined = CONFINED
        self.program = argv[0]
        if CONFINED:
            command = unitsandbox.command(argv, root.path, notify_socket=self.notify.path,
                                          wrapped=command if syslog else None)
            notify_socket = unitsandbox.NOTIFY_INSIDE
        self.started = time.monotonic()
        limit = None
        if open_files is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, open_files)
        self.process = subprocess.Popen(
            command, env=(env or root.env()) | {"NOTIFY_SOCKET": notify_socket},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        self._output = None

    def program_pid(self, timeout=30):
        """The pid of the program itself: under bwrap, bwrap's child (bwrap does not pass
        signals on); confined, the child of the PID namespace's first process, bwrap's own,
        once it runs the program (not setpriv or the system call filter's loader). If the
        runner ends first, raises at once with its status and standard error."""
        if not self.syslog and not self.confined:
            return self.process.pid
        depth = 2 if self.confined else 1
        deadline = time.monotonic() + timeout
        while True:
            pid = self.process.pid
            for _ in range(depth):
                try:
                    with open(f"/proc/{pid}/task/{pid}/children") as children:
                        pids = children.read().split()
                except OSError:
                    pids = []
                if not pids:
                    pid = None
                    break
                pid = int(pids[0])
            if pid is not None and _command_name(pid) == self.program:
                return pid
            if self.process.poll() is not None:
                if self._output is None:
                    self._output = self.process.communicate()
                raise RuntimeError(f"the program under bwrap ended with status "
                                   f"{self.process.returncode}: {self._output[1].strip()}")
            if time.monotonic() >= deadline:
                raise RuntimeError("the program under bwrap did not start")
            time.sleep(0.01)

    def signal(self, signum):
        os.kill(self.program_pid(), signum)

    def stop(self, timeout=30):
        """SIGTERM, then waits; returns the exit status."""
        self.signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=30):
        if self._output is None or self.process.returncode is None:
            self._output = self.process.communicate(timeout=timeout)
        self.notify._collector.settle()
        if self.syslog is not None and hasattr(self.syslog, "_collector"):
            self.syslog._collector.settle()
        return self.process.returncode

    @property
    def stdout(self):
        return self._output[0] if self._output else None

    @property
    def stderr(self):
        return self._output[1] if self._output else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            try:
                os.kill(self.program_pid(timeout=0.5), signal.SIGKILL)
            except (OSError, RuntimeError):
                pass
            self.process.kill()
            self.process.communicate()
        self.notify.close()
        remove_scratch(self.scratch)
        return False


class StoreReader:
    """The settings store as `envoyreg export` shows it, for checks in tests.

    Values are given as the right-hand side of their .reg line, which carries type and bytes
    exactly: '"envoyd"' is a REG_SZ holding envoyd and its NUL, 'dword:0000000a' a 4-byte
    DWORD, 'hex(1):..' any bytes the plain forms cannot carry.
    """

    def __init__(self, root, key="HKEY_CLASSES_ROOT"):
        result = root.run([program("envoyreg"), "export", key])
        if result.returncode != 0:
            raise RuntimeError(f"envoyreg export {key}: {result.stderr.strip()}")
        self.keys = _parse_reg(result.stdout)

    def key_exists(self, hive, key_path):
        return self._full(hive, key_path) in self.keys

    def values(self, hive, key_path):
        """{name: .reg right-hand side} of the key ("" for the default value), or None."""
        return self.keys.get(self._full(hive, key_path))

    @staticmethod
    def _full(hive, key_path):
        return (hive + ("\\" + key_path if key_path else "")).lower()

    def close(self):
        pass


def reg_sz(text):
    """The .reg right-hand side of a REG_SZ value holding `text` and its NUL."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _parse_reg(text):
    """{lower-cased full key path: {value name: right-hand side}} of REGEDIT4 text."""
    keys = {}
    current = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1].lower(), {})
            continue
        if current is None or not line:
            continue
        if line.startswith("@="):
            name, rest = "", line[2:]
        elif line.startswith('"'):
            j, name = 1, ""
            while line[j] != '"':
                if line[j] == "\\":
                    j += 1
                name += line[j]
                j += 1
            rest = line[j + 2:]
        else:
            continue
        while rest.startswith("hex") and rest.endswith("\\") and i < len(lines):
            rest = rest[:-1] + lines[i].strip()
            i += 1
        current[name] = rest
    return keys


class StoreLock:
    """Holds the store's write lock (another program in the middle of a write), so that a
    program that must write to the store cannot, while readers still can."""

    def __init__(self, path):
        self._db = sqlite3.connect(path, isolation_level=None, timeout=0)
        self._db.execute("BEGIN IMMEDIATE")

    def release(self):
        self._db.execute("ROLLBACK")
        self._db.close()


def _failure_lines(test, error):
    """Name, place and message of one failure: the test's name, the line of the test's own
    file that failed (which says what was expected) and the exception's message (what came)."""
    kind, value, trace = error
    frames = traceback.extract_tb(trace)
    inside = [f for f in frames if os.path.abspath(f.filename).startswith(SOURCE_DIR)]
    place = (inside or frames)[-1] if frames else None
    message = " ".join(traceback.format_exception_only(kind, value)).strip()
    if len(message) > 600:
        message = message[:600] + " ..."
    lines = [f"FAILED {test.id() if hasattr(test, 'id') else test}"]
    if place is not None:
        where = os.path.relpath(place.filename, SOURCE_DIR)
        lines.append(f"  at {where}:{place.lineno}: {(place.line or '').strip()}")
    lines += ["  " + line for line in message.splitlines()]
    return lines


class _SummaryResult(unittest.TextTestResult):
    """Keeps each failure's exception as well as its text, for the summary."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.failed = []

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed.append((test, err))

    def addError(self, test, err):
        super().addError(test, err)
        self.failed.append((test, err))

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.failed.append((subtest, err))


class _SummaryRunner(unittest.TextTestRunner):
    resultclass = _SummaryResult

    def run(self, test):
        result = super().run(test)
        if result.failed:
            self.stream.writeln("== why each failed ==")
            for failed, error in result.failed:
                for line in _failure_lines(failed, error):
                    self.stream.writeln(line)
            self.stream.flush()
        return result


def main(**kwargs):
    """unittest.main, and after its report one summary of every failure, so that the last lines
    of a test's log name each failed test, the line that says what it expected and what came."""
    unittest.main(testRunner=_SummaryRunner, **kwargs)
