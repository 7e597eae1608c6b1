"""PID 1 of one cluster node, in network, mount, UTS, IPC and PID namespaces of its own
(tests/failover/cluster.py starts it with unshare).

usage: /usr/bin/python3 node_init.py NAME DIR

Gives the node its host name, fresh tmpfs on /run and /dev/shm (stale pid files and libqb
files break a rejoin), a /dev of its own whose /dev/log writes DIR/syslog.log, and its own copies of /etc/corosync, /var/lib/corosync,
/var/lib/pacemaker, /var/log and /usr/lib/ocf/resource.d from DIR (bind mounts, private to the
node). Waits for DIR/network-ready (the test moves the node's end of a veth pair in and gives
it its address), starts Corosync, then Pacemaker once Corosync answers, and reaps every
process of the node until it is killed: a SIGKILL of this process ends every process of the
node at once, which is a power cut."""

import os
import socket
import stat
import subprocess
import sys
import threading
import time

NAME, DIR = sys.argv[1], sys.argv[2]
MOUNTS = {
    "etc-corosync": "/etc/corosync",
    "lib-corosync": "/var/lib/corosync",
    "lib-pacemaker": "/var/lib/pacemaker",
    "log": "/var/log",
    "resource.d": "/usr/lib/ocf/resource.d",
}


def run(*argv):
    subprocess.run(argv, check=True)


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


DEVICES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8),
           "urandom": (1, 9), "tty": (5, 0)}


def private_dev():
    """A /dev of the node's own: the usual character devices, a fresh /dev/shm, and a /dev/log
    whose messages (envoyd's reports among them) go to DIR/syslog.log with the time."""
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for name, (major, minor) in DEVICES.items():
        os.mknod(f"/dev/{name}", 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(f"/dev/{name}", 0o666)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, f"/dev/{name}")
    os.mkdir("/dev/shm")
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm")
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    out = open(os.path.join(DIR, "syslog.log"), "ab", buffering=0)

    def collect():
        while True:
            data = log.recv(65536)
            out.write(time.strftime("%H:%M:%S").encode() + f"{time.time() % 1:.3f}"[1:].encode()
                      + b" " + data + b"\n")
    threading.Thread(target=collect, daemon=True).start()


def main():
    socket.sethostname(NAME)
    run("mount", "--make-rprivate", "/")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    private_dev()
    for source, target in MOUNTS.items():
        run("mount", "--bind", os.path.join(DIR, source), target)
    run("ip", "link", "set", "lo", "up")
    while not os.path.exists(os.path.join(DIR, "network-ready")):
        time.sleep(0.05)
    log = open(os.path.join(DIR, "init.log"), "ab")
    subprocess.Popen(["corosync", "-f"], stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while subprocess.run(["corosync-cfgtool", "-s"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL).returncode != 0:
        if time.monotonic() > deadline:
            sys.exit("corosync did not answer")
        time.sleep(0.1)
        reap()
    env = dict(os.environ, PCMK_logfile="/var/log/pacemaker/pacemaker.log")
    subprocess.Popen(["pacemakerd"], stdout=log, stderr=log, env=env)
    with open(os.path.join(DIR, "started"), "w"):
        pass
    while True:
        try:
            os.wait()
        except ChildProcessError:
            time.sleep(0.5)


if __name__ == "__main__":
    main()
