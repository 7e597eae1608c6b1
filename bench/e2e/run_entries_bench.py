"""Many entries on one gateway, under a limit of open files: POP3 entries over several stock
Dovecots, and IMAP entries idling over several more; and the mailbox server's slot beside a slow
SOAP service.

usage: /usr/bin/python3 run_entries_bench.py SINKS_PROGRAM [entries] [slots]
       [--pop=8000] [--imap=2000] [--pop-servers=4] [--imap-servers=2] [--nofile=N]
       [--workers=N]   (ENVOY_STAGE: installed programs)

Entries: one request waits in each POP3 mailbox; envoyd (PollingInterval 1, logging off) starts
with the soft and hard RLIMIT_NOFILE set to --nofile (default: as the bench runs). Printed: each
POP3 server's login rate (10 clients at once), the logins' floor (the slowest server's mailboxes
at its own rate, the servers side by side), the time from READY until the sink has every POP3
reply and its ratio to that floor; when every IMAP entry is in IDLE, envoyd's descriptors,
threads and RSS in all and per entry (less those of the same envoyd with no entry); the latency
of requests pushed to 10 idle IMAP mailboxes; and the system log's lines by kind.

Slots: 10 mailboxes whose SOAP service takes 8 s a call and a fast one on the same Dovecot
(MaxConnectionsPerServer 2), the fast one's SOAP service another: the time from READY until the
fast mailbox's reply, beside the first slow reply.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "scale"))
sys.path.insert(0, HERE)
import scale  # noqa: E402
from scale import gateway  # noqa: E402
from run_e2e_bench import Sinks, small_request  # noqa: E402


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """The user and system CPU seconds `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def logged_in(lines):
    """The users that have logged in, by Dovecot's log lines."""
    marker = "imap-login: Info: Login: user=<"
    return {line.split(marker, 1)[1].split(">", 1)[0] for line in lines if marker in line}


class ManyServers(gateway.Gateway):
    """One gateway, POP3 mailboxes over `pop_servers` Dovecots and IMAP ones over
    `imap_servers` more."""

    def __init__(self, pop, imap, pop_servers, imap_servers):
        super().__init__()
        peer_dir = os.path.join(self.root.path, "peers")
        self.pop_groups = []   # (dovecot, names)
        self.imap_groups = []
        names = iter(scale.mailbox_names(pop + imap))
        for kind, count, servers, groups in (("pop", pop, pop_servers, self.pop_groups),
                                             ("imap", imap, imap_servers, self.imap_groups)):
            for s in range(servers):
                share = count // servers + (s < count % servers)
                group = [next(names) for _ in range(share)]
                dovecot = gateway.peers.DovecotPeer(
                    os.path.join(peer_dir, f"{kind}{s}"), {n: scale.PASSWORD for n in group},
                    imap=kind == "imap").start()
                groups.append((dovecot, group))

    def add_entries(self, soap_url, smtp_port):
        protected = self.protect(scale.PASSWORD)
        lines = ["REGEDIT4", "", "[" + gateway.MAPPINGS_KEY + "]"]
        for groups, host, port_of in ((self.pop_groups, "127.0.0.1", lambda d: d.port),
                                      (self.imap_groups, "imap://127.0.0.1",
                                       lambda d: d.imap_port())):
            for dovecot, names in groups:
                for name in names:
                    fields = [host, str(port_of(dovecot)), name, protected, soap_url, "",
                              "127.0.0.1", str(smtp_port), "gateway.example",
                              gateway.GATEWAY_ADDRESS, "1", self.log_path(name), "0", "0", "", ""]
                    lines.append(f'"{name}"="' + ";".join(fields) + '"')
        self.envoyreg("import", "-", stdin="\n".join(lines) + "\n")

    def logs(self, groups):
        lines = []
        for dovecot, _ in groups:
            try:
                with open(os.path.join(dovecot.directory, "dovecot.log"), errors="replace") as f:
                    lines += f.read().splitlines()
            except FileNotFoundError:
                pass
        return lines

    def close(self):
        for dovecot, _ in self.pop_groups + self.imap_groups:
            dovecot.stop()
        super().close()


def idle_costs(gw, limit):
    """envoyd's descriptors, threads and RSS KiB with no entry."""
    with gw.run(syslog=False, open_files=limit and (limit, limit)) as run:
        run.notify.wait_for("READY=1", timeout=30)
        time.sleep(1)
        pid = run.program_pid()
        result = descriptors(pid), scale.ThreadSampler(pid).now(), scale.rss_kib(pid)
        run.stop()
    return result


def entries(sinks_program, pop, imap, pop_servers, imap_servers, limit, workers):
    sinks = Sinks(sinks_program)
    try:
        with ManyServers(pop, imap, pop_servers, imap_servers) as gw:
            rates = []
            for dovecot, names in gw.pop_groups:
                rate, failures = scale.login_rate(dovecot.port, names[:200], 10)
                assert failures == 0, failures
                rates.append(rate)
            floor = max((len(names) / rate for (_, names), rate in zip(gw.pop_groups, rates)),
                        default=0)
            gw.install(polling_interval=1, reply_give_up=0)
            if workers:
                gw.envoyreg("set", gateway.PRODUCT_KEY, "WorkerThreads", "dword", str(workers))
            base = idle_costs(gw, limit)
            gw.add_entries(f"http://127.0.0.1:{sinks.http_port}/soap", sinks.smtp_port)
            for dovecot, names in gw.pop_groups:
                for name in names:
                    dovecot.add_message(name, small_request(name, 0))
            with gw.run(open_files=limit and (limit, limit)) as run:
                ready = run.notify.wait_for("READY=1", timeout=120)
                pid = run.program_pid()
                sampler = scale.ThreadSampler(pid)
                cpu_at_ready = cpu_seconds(pid)
                end = sinks.wait_for(pop, timeout=1800) if pop else ready
                cpu_pop = [b - a for a, b in zip(cpu_at_ready, cpu_seconds(pid))]
                pop_seconds = end - ready
                in_idle = scale.wait_for(
                    lambda: len(logged_in(gw.logs(gw.imap_groups))) >= imap, timeout=300)
                users = logged_in(gw.logs(gw.imap_groups))
                imap_logins = len(users)
                time.sleep(3)  # the last logins enter IDLE
                fds, threads, rss = descriptors(pid), scale.ThreadSampler(pid).now(), \
                    scale.rss_kib(pid)
                latencies, unanswered = [], []
                for n, (dovecot, names) in enumerate(gw.imap_groups * 5):
                    if len(latencies) + len(unanswered) >= 10:
                        break
                    # A mailbox never logged in has no maildir yet: pushed to the others.
                    names = [name for name in names if name in users] or names
                    name = names[(n * 37) % len(names)]
                    count = sinks.delivered
                    sent = time.monotonic()
                    dovecot.add_message(name, small_request(name, 1))
                    try:
                        sinks.wait_for(count + 1, timeout=30)
                        latencies.append(time.monotonic() - sent)
                    except RuntimeError:
                        unanswered.append(name)
                most_threads = sampler.stop()
                limits = open(f"/proc/{pid}/limits").read()
                run.stop()
            texts = gw.syslog.texts() if gw.syslog else []
    finally:
        sinks.close()
    nofile = next((line.split()[3:5] for line in limits.splitlines()
                   if line.startswith("Max open files")), ["?", "?"])
    count = pop + imap
    print(f"{pop} POP3 entries over {pop_servers} Dovecots, {imap} IMAP entries over "
          f"{imap_servers}; envoyd's open-file limit {nofile[0]} (hard {nofile[1]})")
    print(f"  POP3 logins/s (10 at once) per server: {', '.join(f'{r:.0f}' for r in rates)}; "
          f"logins' floor {floor:.1f} s")
    print(f"  every POP3 request answered {pop_seconds:.1f} s after READY "
          f"({pop_seconds / floor if floor else 0:.2f} x the logins' floor); envoyd's CPU "
          f"meanwhile {cpu_pop[0]:.1f} s user, {cpu_pop[1]:.1f} s system")
    print(f"  IMAP mailboxes logged in: {imap_logins} of {imap} ({'all' if in_idle else 'not all'} within "
          f"300 s); pushed requests answered in {min(latencies or [0]):.3f}-"
          f"{max(latencies or [0]):.3f} s (in order: {', '.join(f'{x:.3f}' for x in latencies)}), "
          f"not within 30 s: {unanswered}")
    print(f"  envoyd without entries: {base[0]} descriptors, {base[1]} threads, RSS {base[2]} KiB")
    print(f"  with {count} entries at rest: {fds} descriptors ({(fds - base[0]) / count:.3f} "
          f"per entry, {(fds - base[0]) / imap if imap else 0:.3f} per IMAP entry), {threads} "
          f"threads ({most_threads} at most), RSS {rss} KiB ({(rss - base[2]) / count:.1f} KiB "
          f"per entry)")
    print(f"  system log: {len(texts)} lines")
    for text, n in scale.pattern_counts(texts).most_common(6):
        print(f"    {n:>6}  {text}")


def slots():
    slow, slow_ms = 10, 8000
    with scale.ScaleGateway(users=slow + 1, smtp=True, soap=True) as sg, \
            gateway.peers.SoapPeer(os.path.join(sg.root.path, "peers", "fast")) as fast_soap:
        sg.install(polling_interval=1, per_server=2, workers=slow + 2, reply_give_up=0)
        fast = sg.names[-1]
        sg.add_entries(names=sg.names[:-1])
        sg.add_entries(names=[fast], soap_url=f"http://127.0.0.1:{fast_soap.port}/soap")
        for name in sg.names[:-1]:
            sg.mail(name, gateway.request(f"{name}@client.example",
                                          gateway.envelope("Slow", "ms", str(slow_ms))))
        sg.mail(fast, gateway.request(f"{fast}@client.example", gateway.echo("fast")))
        arrivals = {}
        with sg.run(syslog=False) as run:
            ready = run.notify.wait_for("READY=1", timeout=30)
            deadline = time.monotonic() + 120
            while len(arrivals) < slow + 1 and time.monotonic() < deadline:
                for reply in sg.replies():
                    arrivals.setdefault(reply["to"][0], time.monotonic() - ready)
                time.sleep(0.02)
            run.stop()
    fast_s = arrivals.get(f"{fast}@client.example")
    slow_s = sorted(v for k, v in arrivals.items() if not k.startswith(fast))
    print(f"{slow} mailboxes with a SOAP service of {slow_ms / 1000:.0f} s and a fast one on the "
          f"same Dovecot, MaxConnectionsPerServer 2: the fast reply {fast_s or -1:.2f} s after "
          f"READY, the slow ones {slow_s[0] if slow_s else -1:.2f}-"
          f"{slow_s[-1] if slow_s else -1:.2f} s")


def main():
    sinks_program = sys.argv[1]
    parts = [a for a in sys.argv[2:] if not a.startswith("--")] or ["entries", "slots"]
    options = dict(a[2:].split("=", 1) for a in sys.argv[2:] if a.startswith("--") and "=" in a)
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs",
          flush=True)
    if "entries" in parts:
        entries(sinks_program, int(options.get("pop", "8000")), int(options.get("imap", "2000")),
                int(options.get("pop-servers", "4")), int(options.get("imap-servers", "2")),
                int(options["nofile"]) if "nofile" in options else None,
                int(options.get("workers", "0")))
    if "slots" in parts:
        slots()


if __name__ == "__main__":
    main()
