"""A receiving MTA that writes Authentication-Results, for the sender-proof tests: Postfix with
the OpenDKIM (verify only) and OpenDMARC milters, delivering over LMTP into a Dovecot that envoyd
polls, and dnsmasq serving the test domains' DKIM keys and DMARC policies.

    test process, in a network, mount and PID namespace of its own (enter_namespaces)
      lo 127.0.0.1 and MTA_ADDRESS    /etc/resolv.conf: nameserver MTA_ADDRESS
      dnsmasq MTA_ADDRESS:53          OpenDKIM 127.0.0.1:8891, OpenDMARC 127.0.0.1:8893
      Postfix MTA_ADDRESS:25          header_checks drops incoming Authentication-Results
              MTA_ADDRESS:2525        the same MTA without that line (a careless set-up)
      -> LMTP (a unix socket) -> Dovecot (POP3 on 127.0.0.1, an ephemeral port) -> envoyd

The fixed ports and MTA_ADDRESS exist only inside the namespaces; nothing is sent anywhere else.
When the test's process ends, the PID namespace ends with it, and so every daemon started there;
the test's temporary directory (TMPDIR inside) is removed after it.

Needs root, unshare, ip, Postfix, OpenDKIM, OpenDMARC, Dovecot's LMTP server and dnsmasq
(scripts/packages/senderproof.txt): see unavailable_reason().
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MTA_ADDRESS = "10.236.0.25"
AUTHSERV_ID = "mx.gw.test"
DOMAIN = "gw.test"
STRICT_PORT = 25
LAX_PORT = 2525
INSIDE = "ENVOY_MTA_NAMESPACE"
PR_SET_PDEATHSIG = 1
PROGRAMS = ("unshare", "ip", "mount", "postfix", "opendkim", "opendmarc", "/usr/sbin/dnsmasq")

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
maillog_file_prefixes = {dir}
maillog_file = {dir}/postfix.log
myhostname = {authserv_id}
mydomain = {domain}
myorigin = {domain}
mydestination =
relay_domains =
inet_interfaces = {address}
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
biff = no
smtpd_peername_lookup = no
smtpd_relay_restrictions = reject_unauth_destination
smtpd_reject_unlisted_recipient = no
virtual_mailbox_domains = {domain}
virtual_transport = lmtp:unix:{lmtp}
smtpd_milters = inet:127.0.0.1:8891, inet:127.0.0.1:8893
milter_default_action = tempfail
header_checks = regexp:{dir}/header_checks
"""

# No service is chrooted: the queue and the LMTP socket are where the test put them.
MASTER_CF = """\
{address}:{strict_port} inet n - n - - smtpd
{address}:{lax_port} inet n - n - - smtpd -o cleanup_service_name=laxcleanup
pickup     unix  n - n 60 1 pickup
cleanup    unix  n - n -  0 cleanup
laxcleanup unix  n - n -  0 cleanup -o header_checks=
qmgr       unix  n - n 300 1 qmgr
rewrite    unix  - - n -  - trivial-rewrite
bounce     unix  - - n -  0 bounce
defer      unix  - - n -  0 bounce
trace      unix  - - n -  0 bounce
verify     unix  - - n -  1 verify
flush      unix  n - n 1000? 0 flush
proxymap   unix  - - n -  - proxymap
smtp       unix  - - n -  - smtp
showq      unix  n - n -  - showq
error      unix  - - n -  - error
retry      unix  - - n -  - error
discard    unix  - - n -  - discard
lmtp       unix  - - n -  - lmtp
anvil      unix  - - n -  1 anvil
scache     unix  - - n -  1 scache
postlog    unix-dgram n - n - 1 postlogd
"""

OPENDKIM_CONF = """\
Mode v
AuthservID {authserv_id}
Socket inet:8891@127.0.0.1
Background no
Syslog no
UserID opendkim
TrustAnchorFile /usr/share/dns/root.key
ResolverConfiguration {dir}/unbound.conf
"""

# OpenDKIM's resolver (libunbound) asks the test's DNS server only. It answers names under
# .test itself (NXDOMAIN, a name reserved for testing) unless told not to, and it would want
# them signed.
UNBOUND_CONF = """\
server:
  domain-insecure: "test"
  local-zone: "test." nodefault
forward-zone:
  name: "."
  forward-addr: {address}
"""

OPENDMARC_CONF = """\
AuthservID {authserv_id}
TrustedAuthservIDs {authserv_id}
Socket inet:8893@127.0.0.1
Background false
Syslog false
UserID opendmarc
SPFIgnoreResults true
SPFSelfValidate false
IgnoreHosts {dir}/ignore-hosts
FailureReports false
RejectFailures false
"""


def unavailable_reason():
    if os.geteuid() != 0:
        return "the MTA path needs root (network namespace, ports 25 and 53)"
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        return ("needs " + ", ".join(missing) + " (scripts/packages/senderproof.txt: postfix, "
                "opendkim, opendmarc, dovecot-lmtpd, dnsmasq-base)")
    if not os.path.exists("/usr/lib/dovecot/lmtp"):
        return "needs Dovecot's LMTP server (dovecot-lmtpd)"
    probe = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make namespaces here: " + probe.stderr.strip()
    return None


def _die_with_parent():
    """In the child before exec: SIGKILL when this process ends, however it ends (unshare
    --kill-child then ends the namespaces' first process, and so everything in them)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def enter_namespaces(argv):
    """Runs `argv` in a network, mount and PID namespace of its own and exits with its status,
    unless this process already runs there: then returns at once.

    Inside, the temporary directory is one of this process's own: the test helpers sweep
    scratch directories whose process is gone, and in a PID namespace of its own every other
    test's process looks gone."""
    if os.environ.get(INSIDE) == "1":
        return
    top = tempfile.mkdtemp(prefix=f"envoy-mta-p{os.getpid()}-")
    os.chmod(top, 0o755)  # Dovecot's and the milters' users reach their files below it
    try:
        status = subprocess.run(
            ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
             "--kill-child", "--mount-proc", *argv],
            env=os.environ | {INSIDE: "1", "TMPDIR": top}, preexec_fn=_die_with_parent).returncode
    finally:
        shutil.rmtree(top, ignore_errors=True)
    sys.exit(status)


def _run(*argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.returncode} {result.stdout}"
                           f"{result.stderr}")
    return result.stdout


class Mta:
    """The chain in `directory` (inside the namespaces). `records`: (name, TXT value) pairs for
    dnsmasq; `lmtp`: the path of Dovecot's LMTP socket."""

    def __init__(self, directory, records, lmtp):
        self.directory = directory
        self.records = records
        self.lmtp = lmtp
        self.processes = []
        self.postfix_dir = os.path.join(directory, "postfix")
        self.started = False

    def start(self):
        _run("ip", "link", "set", "lo", "up")
        _run("ip", "addr", "add", f"{MTA_ADDRESS}/32", "dev", "lo")
        d = self.directory
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o755)  # the milters run as their own users and read their settings here
        self._write("resolv.conf", f"nameserver {MTA_ADDRESS}\n")
        _run("mount", "--bind", os.path.join(d, "resolv.conf"), "/etc/resolv.conf")
        self._start_dns()
        fields = dict(dir=d, authserv_id=AUTHSERV_ID, address=MTA_ADDRESS)
        self._write("opendkim.conf", OPENDKIM_CONF.format(**fields))
        self._write("unbound.conf", UNBOUND_CONF.format(**fields))
        self._write("opendmarc.conf", OPENDMARC_CONF.format(**fields))
        self._write("ignore-hosts", "192.0.2.1\n")  # none of the test's: 127.0.0.1 by default
        self._spawn("opendkim", ["opendkim", "-f", "-x", os.path.join(d, "opendkim.conf")])
        self._spawn("opendmarc", ["opendmarc", "-f", "-c", os.path.join(d, "opendmarc.conf")])
        self._start_postfix()
        self.started = True
        return self

    def _write(self, name, text):
        path = os.path.join(self.directory, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)

    def _spawn(self, name, argv):
        log = open(os.path.join(self.directory, name + ".log"), "wb")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.processes.append(process)
        return process

    def _start_dns(self):
        def strings(value):  # TXT strings of at most 255 characters each
            return ",".join(value[i:i + 255] for i in range(0, len(value), 255))
        records = [f"--txt-record={name},{strings(value)}" for name, value in self.records]
        self._spawn("dnsmasq", ["/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                                "--no-resolv", "--no-hosts", "--bind-interfaces",
                                f"--listen-address={MTA_ADDRESS}", "--port=53", "--pid-file=",
                                "--local=/test/", "--log-queries", *records])

    def _start_postfix(self):
        p = self.postfix_dir
        for sub in ("etc", "queue", "data"):
            os.makedirs(os.path.join(p, sub), exist_ok=True)
        shutil.chown(os.path.join(p, "data"), "postfix")
        with open(os.path.join(p, "etc", "main.cf"), "w") as f:
            f.write(MAIN_CF.format(dir=p, authserv_id=AUTHSERV_ID, domain=DOMAIN,
                                   address=MTA_ADDRESS, lmtp=self.lmtp))
        with open(os.path.join(p, "etc", "master.cf"), "w") as f:
            f.write(MASTER_CF.format(address=MTA_ADDRESS, strict_port=STRICT_PORT,
                                     lax_port=LAX_PORT))
        # What the MTA of a careful set-up has: incoming results are dropped before the
        # milters write their own.
        with open(os.path.join(p, "header_checks"), "w") as f:
            f.write("/^Authentication-Results:/ IGNORE\n")
        result = subprocess.run(["postfix", "-c", os.path.join(p, "etc"), "start"],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("postfix start: " + result.stderr + self.log_tail())

    def wait_for_milters(self, timeout=30):
        """True once both milters take connections."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready = 0
            for port in (8891, 8893):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    ready += 1
                except OSError:
                    pass
            if ready == 2:
                return True
            time.sleep(0.05)
        return False

    def queue_empty(self):
        """Whether Postfix holds no message (every one delivered or bounced)."""
        queue = os.path.join(self.postfix_dir, "queue")
        for sub in ("incoming", "active", "deferred", "hold", "maildrop"):
            for _, _, names in os.walk(os.path.join(queue, sub)):
                if names:
                    return False
        return True

    def log_tail(self, lines=30):
        text = []
        for name in ("postfix/postfix.log", "opendkim.log", "opendmarc.log", "dnsmasq.log"):
            try:
                with open(os.path.join(self.directory, name), errors="replace") as f:
                    text += [f"--- {name}"] + f.read().splitlines()[-lines:]
            except FileNotFoundError:
                pass
        return "\n".join(text)

    def stop(self):
        if self.started:
            subprocess.run(["postfix", "-c", os.path.join(self.postfix_dir, "etc"), "abort"],
                           capture_output=True)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
