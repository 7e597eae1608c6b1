"""syscall_filter_exec.py UNIT PROGRAM [ARG...]: loads the system call restrictions that UNIT's
[Service] section asks systemd for, as seccomp filters, then executes PROGRAM. The part of the
unit's confinement that bubblewrap and setpriv cannot show (tests/packaging/unitsandbox.py):

    SystemCallFilter=        an allow list of the named groups (as `systemd-analyze
                             syscall-filter` lists them) minus the ~ groups; others fail with
                             SystemCallErrorNumber=
    MemoryDenyWriteExecute=  mmap with PROT_WRITE|PROT_EXEC, mprotect and pkey_mprotect with
                             PROT_EXEC, shmat with SHM_EXEC fail with EPERM
    RestrictAddressFamilies= socket() of any other family fails with EAFNOSUPPORT
    RestrictNamespaces=yes   unshare, setns and clone with a namespace flag fail with EPERM;
                             clone3 fails with ENOSYS (so the C library falls back to clone)

As systemd does, each restriction is a filter of its own; the kernel applies the strictest
answer. Run by Debian's /usr/bin/python3 with python3-seccomp, after no_new_privs is set.
"""

import errno
import os
import socket
import subprocess
import sys

import seccomp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unitsandbox  # noqa: E402

NAMESPACE_FLAGS = [0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000,
                   0x40000000, 0x00000080]  # NS, CGROUP, UTS, IPC, USER, PID, NET, TIME
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000


def syscall_groups():
    """{"@group": [members]} from systemd-analyze; members are names or "@groups"."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    result = set()
    for name in names:
        if name.startswith("@"):
            if name in seen:
                continue
            seen.add(name)
            result |= expand(groups.get(name, []), groups, seen)
        else:
            result.add(name)
    return result


def add(f, action, name, *args):
    try:
        f.add_rule(action, name, *args)
    except (RuntimeError, ValueError):
        pass  # not a system call of this architecture


def load(settings):
    groups = syscall_groups()
    allowed, denied = set(), set()
    for value in settings.get("SystemCallFilter", []):
        if value.startswith("~"):
            denied |= expand(value[1:].split(), groups)
        else:
            allowed |= expand(value.split(), groups)
    errno_name = (settings.get("SystemCallErrorNumber") or ["EPERM"])[-1]
    filters = []
    if allowed:
        f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(getattr(errno, errno_name)))
        for name in sorted(allowed - denied):
            add(f, seccomp.ALLOW, name)
        filters.append(f)

    if settings.get("MemoryDenyWriteExecute") == ["yes"]:
        f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        wx = PROT_WRITE | PROT_EXEC
        add(f, seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
        for name in ("mprotect", "pkey_mprotect"):
            add(f, seccomp.ERRNO(errno.EPERM), name,
                seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        add(f, seccomp.ERRNO(errno.EPERM), "shmat",
            seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
        filters.append(f)

    families = settings.get("RestrictAddressFamilies", [])
    if families:
        keep = {getattr(socket, name) for value in families for name in value.split()}
        f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for family in range(0, 64):
            if family not in keep:
                add(f, seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                    seccomp.Arg(0, seccomp.EQ, family))
        filters.append(f)

    if settings.get("RestrictNamespaces") == ["yes"]:
        f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        add(f, seccomp.ERRNO(errno.EPERM), "setns")
        add(f, seccomp.ERRNO(errno.ENOSYS), "clone3")
        for flag in NAMESPACE_FLAGS:
            add(f, seccomp.ERRNO(errno.EPERM), "unshare", seccomp.Arg(0, seccomp.MASKED_EQ,
                                                                     flag, flag))
            add(f, seccomp.ERRNO(errno.EPERM), "clone", seccomp.Arg(0, seccomp.MASKED_EQ,
                                                                   flag, flag))
        filters.append(f)

    # The allow list last: it does not allow seccomp() itself.
    for f in filters[1:] + filters[:1]:
        f.load()


def main():
    unit, argv = sys.argv[1], sys.argv[2:]
    load(unitsandbox.service_settings(unit))
    try:
        os.execv(argv[0], argv)
    except OSError as e:
        # As a shell says it: the program's path and why, status 127.
        sys.stderr.write(f"{os.path.basename(__file__)}: cannot execute {argv[0]}: "
                         f"{e.strerror}\n")
        sys.exit(127)


if __name__ == "__main__":
    main()
