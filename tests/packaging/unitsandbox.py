"""envoyd started the way the package's unit starts it, where systemd is not the init: the
same user, the same read-only and writable paths, no privileges; emulated with bubblewrap and
setpriv, with every path below a scratch ENVOY_ROOT.

The unit (debian/envoy.envoyd.service) is read, not restated: its User=, StateDirectory=,
LogsDirectory= and ReadWritePaths= give the writable directories, and ProtectSystem=strict,
ProtectHome=, PrivateTmp=, PrivateDevices= and NoNewPrivileges= their emulation:

    ProtectSystem=strict    the whole tree read-only (--ro-bind / /)
    PrivateTmp=yes          an empty /tmp and /var/tmp of its own
    ProtectHome=yes         /home, /root and /run/user empty
    PrivateDevices=yes      a minimal /dev (with /dev/log, as systemd leaves it)
    writable directories    ENVOY_ROOT/var/lib/envoy, .../var/spool/envoyd, .../var/log/envoy
    User=envoy              setpriv to a uid of its own, no groups, no capabilities
    NoNewPrivileges=yes     setpriv --no-new-privs
    (the service's cgroup)  a PID namespace of its own (--unshare-pid): when the test or the
                            runner ends, however it is killed, every process in it ends too,
                            as systemd's stop kills the unit's cgroup

What the test itself needs inside, bound back read-only at the same paths after the empty
mounts (TREE_PATHS): the checkout (ENVOY_SOURCE_DIR: the unit, syscall_filter_exec.py), the
build tree (ENVOY_BUILD_DIR) and the staged programs (ENVOY_STAGE). A checkout under /tmp or a
home would vanish otherwise. The directories above them inside the empty mounts are made
traversable (mode 0755) by the daemon's user. The package's programs live in /usr, which the
unit leaves visible.

    SystemCallFilter=, MemoryDenyWriteExecute=, RestrictAddressFamilies=,
    RestrictNamespaces=     seccomp filters (syscall_filter_exec.py), unless
                            ENVOY_TEST_SYSCALL_FILTER=0 (the sanitizer builds: LeakSanitizer
                            needs ptrace, which the filter refuses, as it should)

What it cannot show: PrivateUsers=, PrivateIPC=, the kernel and /proc protections (a real
systemd is needed; `systemd-analyze security` checks that the unit asks for them).

The daemon's user is ENVOY_TEST_DAEMON_UID (default 64123, a uid no account uses), its group
the same number. Needs root, bwrap and setpriv.
"""

import configparser
import os
import resource
import shutil

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
UNIT = os.path.join(SOURCE_DIR, "debian", "envoy.envoyd.service")
DAEMON_UID = int(os.environ.get("ENVOY_TEST_DAEMON_UID", "64123"))
# Where the stand-in service manager's notify socket appears inside the sandbox.
NOTIFY_INSIDE = "/tmp/.envoy-notify"
# What PrivateTmp= and ProtectHome= hide: each gets an empty file system of its own.
HIDDEN = ("/tmp", "/var/tmp", "/home", "/root", "/run/user")


def tree_paths():
    """The directories of the test's own tree, bound back read-only at their own paths (and at
    their real paths, where a symbolic link leads there): see the module's text."""
    paths = []
    for name in ("ENVOY_SOURCE_DIR", "ENVOY_BUILD_DIR", "ENVOY_STAGE"):
        value = os.environ.get(name) or (SOURCE_DIR if name == "ENVOY_SOURCE_DIR" else "")
        if not value:
            continue
        for path in (os.path.abspath(value), os.path.realpath(value)):
            if os.path.isdir(path) and path not in paths:
                paths.append(path)
    # A directory inside another is bound with it.
    return [p for p in paths
            if not any(p != q and p.startswith(q.rstrip("/") + "/") for q in paths)]


def unavailable_reason():
    if os.geteuid() != 0:
        return "starting envoyd as the unit does needs root (another user, private mounts)"
    for tool in ("bwrap", "setpriv", "systemd-analyze"):
        if shutil.which(tool) is None:
            return f"starting envoyd as the unit does needs {tool}"
    if syscall_filter_enabled():
        try:
            import seccomp  # noqa: F401
        except ImportError:
            return "the unit's system call filter needs python3-seccomp"
    return None


class _MultiDict(dict):
    """configparser storage that keeps every assignment of a repeated key."""

    def __setitem__(self, key, value):
        if key in self and isinstance(value, list) and isinstance(self[key], list):
            self[key].extend(value)
        else:
            super().__setitem__(key, value)


def service_settings(unit=UNIT):
    """{key: [values]} of the unit's [Service] section (a repeated key keeps every value)."""
    parser = configparser.RawConfigParser(dict_type=_MultiDict, strict=False,
                                          interpolation=None)
    parser.optionxform = str
    with open(unit) as f:
        parser.read_file(f)
    # RawConfigParser joins repeated keys into one list of lines.
    settings = {}
    for key, value in parser.items("Service"):
        settings[key] = [v for v in value.split("\n") if v] if isinstance(value, str) else value
    return settings


def writable_paths(unit=UNIT):
    """The absolute paths the unit lets the daemon write."""
    settings = service_settings(unit)
    paths = []
    for name in settings.get("StateDirectory", []):
        paths += ["/var/lib/" + d for d in name.split()]
    for name in settings.get("LogsDirectory", []):
        paths += ["/var/log/" + d for d in name.split()]
    for name in settings.get("RuntimeDirectory", []):
        paths += ["/run/" + d for d in name.split()]
    for value in settings.get("ReadWritePaths", []):
        paths += [p.lstrip("-") for p in value.split()]
    return paths


def prepare_root(root):
    """What the package's postinst and systemd do before envoyd starts: the writable
    directories exist and belong to the daemon's user. `root` itself must be traversable."""
    os.chmod(root, 0o755)
    for path in writable_paths():
        inside = root + path
        os.makedirs(inside, exist_ok=True)
        os.chown(inside, DAEMON_UID, DAEMON_UID)
        os.chmod(inside, 0o750 if path.startswith("/var/log/") else 0o700)


def _check_unit(settings):
    expected = {"ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
                "PrivateDevices": "yes", "NoNewPrivileges": "yes"}
    for key, value in expected.items():
        if settings.get(key) != [value]:
            raise RuntimeError(f"the unit's {key}= is not {value}: the emulation is out of date")


def command(argv, root, notify_socket=None, wrapped=None):
    """The argv that starts `argv` (envoyd) confined as the unit would, with `root` as
    ENVOY_ROOT. `notify_socket`: the stand-in service manager's socket, made visible at
    NOTIFY_INSIDE. `wrapped`: a bwrap command line of another test wrapper around argv (the
    syslog capture, a read-only spool); its own mounts apply after the unit's, except the
    whole-tree bind and /dev, which the unit's take the place of."""
    settings = service_settings()
    _check_unit(settings)
    options = ["--unshare-pid", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev"]
    for path in HIDDEN:
        options += ["--tmpfs", path]
    # bwrap makes the directories above a bind's target in the empty file system with the
    # modes of the host's (a mktemp -d parent is 0700): they are made traversable first.
    made = set()
    for path in tree_paths():
        top = next((h for h in HIDDEN if path.startswith(h + "/")), None)
        parents = []
        parent = os.path.dirname(path)
        while top and parent != top:
            parents.insert(0, parent)
            parent = os.path.dirname(parent)
        for parent in parents:
            if parent not in made:
                options += ["--perms", "0755", "--dir", parent]
                made.add(parent)
        options += ["--ro-bind", path, path]
    # The scratch root lives in the host's /tmp, hidden by the private one: put it back, as
    # the real root would be there.
    options += ["--ro-bind", root, root]
    for path in writable_paths():
        options += ["--bind", root + path, root + path]
    if notify_socket:
        options += ["--bind", notify_socket, NOTIFY_INSIDE]
    if wrapped:
        at = wrapped.index("--")
        extra = wrapped[1:at]
        i = 0
        while i < len(extra):
            pair = extra[i:i + 3]
            if pair[:3] == ["--bind", "/", "/"]:
                i += 3
            elif pair[:2] == ["--dev", "/dev"]:
                i += 2
            else:
                options.append(extra[i])
                i += 1
        argv = wrapped[at + 1:]
    # LimitNOFILE=: soft and hard, set before the privileges go, as systemd does (no higher than
    # the hard limit the tests run under: they may not raise it, systemd may).
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limits = []
    for value in settings.get("LimitNOFILE", [])[-1:]:
        n = int(value) if hard == resource.RLIM_INFINITY else min(int(value), hard)
        limits.append(f"--nofile={n}:{n}")
    drop = ["prlimit", *limits, "--"] * bool(limits) + ["setpriv", f"--reuid={DAEMON_UID}", f"--regid={DAEMON_UID}", "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
    if syscall_filter_enabled():
        drop += ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "syscall_filter_exec.py"), UNIT]
    return ["bwrap", "--die-with-parent"] + options + ["--"] + drop + list(argv)


def syscall_filter_enabled():
    return os.environ.get("ENVOY_TEST_SYSCALL_FILTER", "1") != "0"
