"""A two-node Pacemaker cluster on one machine, for the failover tests and benchmark.

    peers namespace (network only)         node1, node2 (network, mount, UTS, IPC, PID)
      bridge br0  10.233.0.3/24  <-veth->  eth0 10.233.0.1/24, 10.233.0.2/24
      Dovecot POP3, SMTP, SOAP peers         Corosync 3 (knet) + Pacemaker, each node's own
      on 10.233.0.3                          /run, /dev/shm, /etc/corosync, /var/lib/pacemaker...

Every address exists only inside these namespaces; the machine's own network namespace gets
no device and no address. The shared volume is a directory of the test (`shared`), bind-mounted
onto `mountpoint` by the cluster's Filesystem resource on the active node only; envoyd's root
is the mount point. The nodes are started with unshare; a SIGKILL of a node's PID 1 ends all
its processes at once (a power cut).

Needs root, unshare, nsenter, ip, Corosync, Pacemaker and resource-agents (unavailable_reason).
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import peers  # noqa: E402

PR_SET_PDEATHSIG = 1
SUBNET = "10.233.0"
PEERS_ADDRESS = f"{SUBNET}.3"
BRIDGE_MAC = "02:00:0a:e9:00:03"
NODES = ("node1", "node2")
GROUP = "envoy"
PROGRAMS = ("unshare", "nsenter", "ip", "corosync", "pacemakerd", "crm_mon", "crm", "cibadmin")

COROSYNC_CONF = """totem {{
    version: 2
    cluster_name: envoytest
    transport: knet
    crypto_cipher: none
    crypto_hash: none
{token}}}
nodelist {{
    node {{
        ring0_addr: {subnet}.1
        name: node1
        nodeid: 1
    }}
    node {{
        ring0_addr: {subnet}.2
        name: node2
        nodeid: 2
    }}
}}
quorum {{
    provider: corosync_votequorum
    two_node: 1
}}
logging {{
    to_logfile: yes
    logfile: /var/log/corosync/corosync.log
    to_syslog: no
    to_stderr: no
    timestamp: on
}}
"""


# The cluster's configuration from its first start (no election wait for a configuration to be
# loaded later): the test's properties, and the group of the volume and envoyd. {monitor} is
# envoyd's monitor interval.
CIB_XML = """<cib validate-with="pacemaker-3.9" epoch="1" num_updates="0"
     admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="o-stonith-enabled" name="stonith-enabled" value="false"/>
        <nvpair id="o-no-quorum-policy" name="no-quorum-policy" value="ignore"/>
        <nvpair id="o-dc-deadtime" name="dc-deadtime" value="5s"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources>
      <group id="{group}">
        <primitive id="volume" class="ocf" provider="heartbeat" type="Filesystem">
          <instance_attributes id="volume-params">
            <nvpair id="volume-device" name="device" value="{shared}"/>
            <nvpair id="volume-directory" name="directory" value="{mountpoint}"/>
            <nvpair id="volume-fstype" name="fstype" value="none"/>
            <nvpair id="volume-options" name="options" value="bind"/>
          </instance_attributes>
          <operations>
            <op id="volume-monitor" name="monitor" interval="10s" timeout="40s"/>
            <op id="volume-start" name="start" interval="0" timeout="60s"/>
            <op id="volume-stop" name="stop" interval="0" timeout="60s"/>
          </operations>
        </primitive>
        <primitive id="envoyd" class="ocf" provider="envoy" type="envoyd">
          <instance_attributes id="envoyd-params">
            <nvpair id="envoyd-root" name="root" value="{mountpoint}"/>
            <nvpair id="envoyd-user" name="user" value="{user}"/>
            <nvpair id="envoyd-binary" name="binary" value="{binary}"/>
            <nvpair id="envoyd-envoyctl" name="envoyctl" value="{envoyctl}"/>
          </instance_attributes>
          <operations>
            <op id="envoyd-monitor" name="monitor" interval="{monitor}" timeout="20s"/>
            <op id="envoyd-start" name="start" interval="0" timeout="60s"/>
            <op id="envoyd-stop" name="stop" interval="0" timeout="30s"/>
          </operations>
        </primitive>
      </group>
    </resources>
    <constraints/>
    <rsc_defaults>
      <meta_attributes id="rsc-options">
        <nvpair id="rsc-resource-stickiness" name="resource-stickiness" value="100"/>
      </meta_attributes>
    </rsc_defaults>
  </configuration>
  <status/>
</cib>
"""


def give_state_to_daemon(root, uid):
    """What the package's postinst does: the state directories belong to the daemon's user."""
    os.chmod(root, 0o755)
    for relative in ("var/lib/envoy", "var/spool/envoyd", "var/log/envoy"):
        top = os.path.join(root, relative)
        os.makedirs(top, exist_ok=True)
        for folder, dirs, files in os.walk(top):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.chown(name, uid, uid)
        os.chmod(top, 0o750 if relative == "var/log/envoy" else 0o700)


def unavailable_reason():
    if os.geteuid() != 0:
        return "a cluster in namespaces needs root"
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        return ("needs " + ", ".join(missing) +
                " (scripts/packages/cluster.txt: corosync, pacemaker, crmsh, resource-agents)")
    if not os.path.exists("/usr/lib/ocf/resource.d/heartbeat/Filesystem"):
        return "needs resource-agents (ocf:heartbeat:Filesystem)"
    if shutil.which("modprobe") is None:
        return "needs kmod (the Filesystem agent runs modprobe)"
    probe = subprocess.run(["unshare", "--net", "--mount", "--uts", "--ipc", "--pid", "--fork",
                            "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make namespaces here: " + probe.stderr.strip()
    return None


def _die_with_parent():
    """In the child before exec: SIGKILL when the test's process ends, however it ends (unshare
    --kill-child then ends the namespaces' first process, and so the node)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _child_pid(pid, timeout=10):
    """The one child of `pid` (unshare --fork's child: the namespaces' first process)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise RuntimeError(f"unshare {pid} started nothing")


class Node:
    def __init__(self, name, index, directory):
        self.name, self.index = name, index
        self.address = f"{SUBNET}.{index}"
        self.directory = directory
        self.unshare = None
        self.pid = None  # PID 1 of the node, as the machine sees it

    def prepare(self, corosync_conf, cib_xml, agent_dir):
        d = self.directory
        os.makedirs(d)
        shutil.copytree("/etc/corosync", os.path.join(d, "etc-corosync"), symlinks=True)
        with open(os.path.join(d, "etc-corosync", "corosync.conf"), "w") as f:
            f.write(corosync_conf)
        os.makedirs(os.path.join(d, "lib-corosync"))
        shutil.copytree("/var/lib/pacemaker", os.path.join(d, "lib-pacemaker"), symlinks=True)
        _copy_ownership("/var/lib/pacemaker", os.path.join(d, "lib-pacemaker"))
        cib = os.path.join(d, "lib-pacemaker", "cib", "cib.xml")
        with open(cib, "w") as f:
            f.write(cib_xml)
        _copy_ownership_of("/var/lib/pacemaker/cib", cib)
        os.chmod(cib, 0o600)
        log = os.path.join(d, "log")
        os.makedirs(os.path.join(log, "corosync"))
        os.makedirs(os.path.join(log, "pacemaker"))
        os.makedirs(os.path.join(log, "crmsh"))
        _copy_ownership_of("/var/lib/pacemaker/cib", os.path.join(log, "pacemaker"))
        # The machine's agents (copies: inside the node their own path is this folder's) and
        # the staged envoy agent.
        resources = os.path.join(d, "resource.d")
        shutil.copytree("/usr/lib/ocf/resource.d", resources, symlinks=True)
        shutil.rmtree(os.path.join(resources, "envoy"), ignore_errors=True)
        os.symlink(agent_dir, os.path.join(resources, "envoy"))

    def start(self):
        argv = ["unshare", "--net", "--mount", "--uts", "--ipc", "--pid", "--fork",
                "--mount-proc", "--kill-child", peers.PYTHON,
                os.path.join(HERE, "node_init.py"), self.name, self.directory]
        self.unshare = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True,
                                        preexec_fn=_die_with_parent)
        self.pid = _child_pid(self.unshare.pid)

    def run(self, *argv, timeout=60, check=True):
        """`argv` inside the node's namespaces (all of them)."""
        result = subprocess.run(["nsenter", "-t", str(self.pid), "-a", *argv],
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{self.name}: {' '.join(argv)}: {result.returncode} "
                               f"{result.stdout}{result.stderr}")
        return result

    def power_cut(self):
        os.kill(self.pid, signal.SIGKILL)
        self.unshare.wait(timeout=30)

    def stop(self):
        if self.unshare is not None and self.unshare.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.unshare.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.unshare.kill()
                self.unshare.wait()

    def alive(self):
        return self.unshare is not None and self.unshare.poll() is None

    def processes(self, program):
        """Pids (as the machine sees them) of the node's processes that run `program` (a path:
        the resource agent, a script also named envoyd, is not one)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != self._pid_ns():
                    continue
                if os.readlink(f"/proc/{entry}/exe") == program:
                    found.append(int(entry))
            except OSError:
                continue
        return found

    def _pid_ns(self):
        return os.readlink(f"/proc/{self.pid}/ns/pid")


def _copy_ownership(source_top, target_top):
    for folder, dirs, files in os.walk(target_top):
        for name in [""] + dirs + files:
            target = os.path.join(folder, name)
            source = os.path.join(source_top, os.path.relpath(target, target_top))
            _copy_ownership_of(source, target)


def _copy_ownership_of(source, target):
    st = os.lstat(source)
    os.lchown(target, st.st_uid, st.st_gid)
    if not os.path.islink(target):
        os.chmod(target, st.st_mode & 0o7777)


class Peers:
    """The peers' network namespace: the bridge, and Dovecot, SMTP and SOAP on PEERS_ADDRESS."""

    def __init__(self, directory):
        self.directory = directory
        self.holder = None
        self.pid = None
        self.dovecot = self.smtp = self.soap = None

    def start(self, users):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--fork", "--kill-child", peers.PYTHON, "-c",
             "import signal; signal.pause()"], start_new_session=True,
            preexec_fn=_die_with_parent)
        self.pid = _child_pid(self.holder.pid)
        self.run("ip", "link", "set", "lo", "up")
        # A fixed address: a bridge takes the lowest of its ports' otherwise, and a power cut
        # that removes that port changes the address under the survivor's ARP cache (its
        # connections to the peers then wait half a minute for the entry to go stale).
        self.run("ip", "link", "add", "br0", "address", BRIDGE_MAC, "type", "bridge")
        self.run("ip", "addr", "add", f"{PEERS_ADDRESS}/24", "dev", "br0")
        self.run("ip", "link", "set", "br0", "up")
        enter = ["nsenter", "-t", str(self.pid), "-n"]
        host = f"--host={PEERS_ADDRESS}"
        self.dovecot = peers.DovecotPeer(os.path.join(self.directory, "dovecot"), users)
        self.smtp = peers.SmtpPeer(os.path.join(self.directory, "smtp"))
        self.soap = peers.SoapPeer(os.path.join(self.directory, "soap"))
        for peer in (self.dovecot, self.smtp, self.soap):
            peer.wrapper = enter
            peer.arguments.insert(0, host)
            peer.start()

    def run(self, *argv):
        subprocess.run(["nsenter", "-t", str(self.pid), "-n", *argv], check=True,
                       capture_output=True)

    def connect(self, node):
        """A veth pair: one end on the bridge, the other the node's eth0 with its address."""
        outside = f"to-{node.name}"
        self.run("ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns",
                 f"/proc/{node.pid}/ns/net")
        self.run("ip", "link", "set", outside, "master", "br0", "up")
        node.run("ip", "addr", "add", f"{node.address}/24", "dev", "eth0")
        node.run("ip", "link", "set", "eth0", "up")
        with open(os.path.join(node.directory, "network-ready"), "w"):
            pass

    def stop(self):
        for peer in (self.soap, self.smtp, self.dovecot):
            if peer is not None:
                peer.stop()
        if self.holder is not None and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()


class Cluster:
    """Two nodes and the peers. `shared`: the directory that stands in for the shared volume;
    `stage`: the installed programs and agent; `token_ms`: Corosync's token time-out (None: its
    default); `monitor`: envoyd's monitor interval."""

    def __init__(self, directory, shared, stage, user, token_ms=None, monitor="5s"):
        self.directory = directory
        self.shared = shared
        self.stage = stage
        self.user = user
        self.token_ms = token_ms
        self.monitor = monitor
        self.peers = Peers(os.path.join(directory, "peers"))
        self.nodes = [Node(name, i + 1, os.path.join(directory, name))
                      for i, name in enumerate(NODES)]
        self.mountpoint = os.path.join(directory, "volume")
        os.makedirs(self.mountpoint, exist_ok=True)

    def start_peers(self, users):
        self.peers.start(users)

    def start_nodes(self):
        token = f"    token: {self.token_ms}\n" if self.token_ms else ""
        conf = COROSYNC_CONF.format(token=token, subnet=SUBNET)
        cib = CIB_XML.format(group=GROUP, shared=self.shared, mountpoint=self.mountpoint,
                             user=self.user, binary=os.path.join(self.stage, "bin", "envoyd"),
                             envoyctl=os.path.join(self.stage, "bin", "envoyctl"),
                             monitor=self.monitor)
        agent_dir = os.path.join(self.stage, "lib", "ocf", "resource.d", "envoy")
        for node in self.nodes:
            node.prepare(conf, cib, agent_dir)
            node.start()
            self.peers.connect(node)
        for node in self.nodes:
            self.wait(lambda n=node: os.path.exists(os.path.join(n.directory, "started")), 60,
                      f"{node.name}: Corosync did not start")
        self.wait(self.both_online, 120, "the two nodes did not come online")

    def node(self, name):
        return next(n for n in self.nodes if n.name == name)

    def any_node(self):
        return next(n for n in self.nodes if n.alive())

    def mon(self, node=None):
        node = node or self.any_node()
        result = node.run("crm_mon", "-1", "-r", "--output-as=xml", check=False, timeout=30)
        return result.stdout if result.returncode == 0 else ""

    def both_online(self):
        xml = self.mon()
        return xml.count('online="true"') >= 2 and 'with_quorum="true"' in xml

    def started_on(self, resource, node=None):
        """The node where `resource` is Started (not pending), or None."""
        xml = self.mon(node)
        match = re.search(r'<resource id="%s"[^>]*role="Started"[^>]*active="true"[^>]*'
                          r'failed="false"[^>]*>\s*<node name="([^"]+)"' % re.escape(resource),
                          xml)
        return match.group(1) if match else None

    def failcount(self, resource):
        xml = self.mon()
        counts = re.findall(r'<resource_history id="%s"[^>]*fail-count="(\d+)"'
                            % re.escape(resource), xml)
        return sum(int(c) for c in counts)

    @staticmethod
    def wait(predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        raise RuntimeError(what)

    def timeline(self, node, lines=60):
        """The node's Pacemaker and Corosync log lines about membership and the group's actions:
        what a slow takeover spent its time on."""
        pattern = re.compile(r"membership|lost|[Ee]lection|DC|(volume|envoyd)_(start|stop|"
                             r"monitor)|Result of|TOTEM|QUORUM")
        picked = []
        for log in ("corosync/corosync.log", "pacemaker/pacemaker.log"):
            try:
                with open(os.path.join(node.directory, "log", log), errors="replace") as f:
                    picked += [l.rstrip() for l in f if pattern.search(l)]
            except FileNotFoundError:
                pass
        try:
            with open(os.path.join(node.directory, "syslog.log"), errors="replace") as f:
                reports = [l.rstrip() for l in f if "envoyd" in l]
        except FileNotFoundError:
            reports = []
        return "\n".join(picked[-lines:] + ["--- envoyd's reports"] + reports[-lines:])

    def diagnostics(self, lines=40):
        """The last errors and warnings of each node's Pacemaker and Corosync logs."""
        report = []
        for node in self.nodes:
            for log in ("pacemaker/pacemaker.log", "corosync/corosync.log"):
                path = os.path.join(node.directory, "log", log)
                try:
                    with open(path, errors="replace") as f:
                        picked = [l for l in f if re.search(r"error|warning|crit", l)]
                except FileNotFoundError:
                    continue
                report.append(f"--- {node.name} {log}")
                report += [l.rstrip() for l in picked[-lines:]]
        return "\n".join(report)

    def stop(self):
        for node in self.nodes:
            node.stop()
        self.peers.stop()
