"""Scale benchmark of envoyd: many POP3 mailboxes on one stock Dovecot, 10,000 requests in all;
the idle cost of an entry; the start-up with 100,000 entries.

usage: /usr/bin/python3 run_scale_bench.py SINKS_PROGRAM [burst] [throughput] [memory] [startup]
       [--sizes=10,100,500,2000] [--total=10000] [--serial] [--detail]   (ENVOY_STAGE: installed programs)

Burst: 500 POP3 logins against a stock Dovecot by 1 to 500 clients at once (the old design
started every idle session at every tick), with the kernel's listen queue overflows.

Throughput, for each number of mailboxes M with the total spread evenly: in the same Dovecot,
first the server's login rate (poplib, 1 and 10 clients at once, USER/PASS/STAT/QUIT over the
M mailboxes, at least 200 logins), then envoyd (PollingInterval 1, logging off) from its first
poll until the sink has the last reply; beside it, with --serial, baseline.py (the plain
serial script) on the same work. The floor of a size is M / (the parallel login rate) +
total / (the 10-mailbox rate): the time a server that logs in that fast and a gateway that
answers as fast as it does for 10 mailboxes would need. Printed: envoyd's time, the floor,
their ratio (goal at most 1.25), the serial script's time and envoyd's speed-up over it (goal
at least 3), the most threads envoyd had, and the "Failed to make POP connection" and "Busy"
lines in the system log.

Memory: envoyd's RSS with N idle entries minus its RSS with none, per entry: POP3 entries that
have all been polled once (empty mailboxes), and IMAP entries idling in IDLE (as many as the
stock Dovecot lets one client hold: its imap service runs at most 1024 processes).

Start-up: 100,000 entries in the store; the time from envoyd's start to READY=1, and to the
status line that says all sessions are made and idle.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "scale"))
sys.path.insert(0, HERE)
import scale  # noqa: E402
from run_e2e_bench import Sinks, small_request  # noqa: E402

PYTHON = "/usr/bin/python3"


def throughput(sinks_program, mailboxes, total, serial):
    per_mailbox = total // mailboxes
    sinks = Sinks(sinks_program)
    result = {"mailboxes": mailboxes}
    try:
        with scale.ScaleGateway(users=mailboxes) as sg:
            logins = sg.names * max(1, 200 // mailboxes)
            result["login1"], _ = scale.login_rate(sg.dovecot.port, logins[:200], 1)
            result["login10"], failures = scale.login_rate(sg.dovecot.port, logins, 10)
            assert failures == 0, failures
            sg.install(polling_interval=1)
            sg.add_entries(soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                           smtp_port=sinks.smtp_port)
            for name in sg.names:
                for n in range(per_mailbox):
                    sg.mail(name, small_request(name, n))
            with sg.run() as run:
                ready = run.notify.wait_for("READY=1", timeout=30)
                threads = scale.ThreadSampler(run.program_pid())
                end = sinks.wait_for(mailboxes * per_mailbox, timeout=600)
                result["threads"] = threads.stop()
                run.stop()
            result["envoyd"] = end - (ready + 1)
            texts = sg.syslog.texts() if sg.syslog else []
            result["failed"] = sum(t.startswith("Failed to make POP connection") for t in texts)
            result["busy"] = sum(t.startswith("Busy;") for t in texts)
            result["syslog"] = len(texts)
            result["syslog_top"] = scale.pattern_counts(texts).most_common(8)
            result["dovecot_top"] = scale.pattern_counts(sg.dovecot_log()).most_common(8)
    finally:
        sinks.close()
    if serial:
        sinks = Sinks(sinks_program)
        try:
            with scale.ScaleGateway(users=mailboxes) as sg:
                for name in sg.names:
                    for n in range(per_mailbox):
                        sg.mail(name, small_request(name, n))
                start = time.monotonic()
                # The sink's DELIVERED lines are read meanwhile: a full pipe would stop it.
                script = subprocess.Popen(
                    [PYTHON, os.path.join(HERE, "baseline.py"), str(sg.dovecot.port),
                     str(sinks.http_port), str(sinks.smtp_port),
                     *[f"{m}:{scale.PASSWORD}" for m in sg.names]], stdout=subprocess.DEVNULL)
                result["serial"] = sinks.wait_for(mailboxes * per_mailbox, timeout=900) - start
                assert script.wait() == 0, script.returncode
        finally:
            sinks.close()
    return result


def idle_memory(entries, imap):
    """(RSS KiB with no entry, RSS KiB with `entries` idle ones)."""
    base = None
    with scale.ScaleGateway(users=entries, imap=imap) as sg:
        sg.install(polling_interval=1 if imap else 2)
        with sg.run(syslog=False) as run:
            run.notify.wait_for("READY=1", timeout=30)
            time.sleep(1)
            base = scale.rss_kib(run.program_pid())
            run.stop()
        sg.add_entries(soap_url="http://127.0.0.1:9/soap", smtp_port=9)
        with sg.run(syslog=False) as run:
            run.notify.wait_for("READY=1", timeout=60)
            pid = run.program_pid()
            if imap:
                # Every entry has logged in and waits in IDLE: Dovecot runs an imap process each.
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    idle = sum(1 for line in sg.dovecot_log() if "imap(" in line and "Login" not in line)
                    logged = sum(1 for line in sg.dovecot_log() if "imap-login: Info: Login:" in line)
                    if logged >= entries:
                        break
                    time.sleep(0.5)
                time.sleep(3)
            else:
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    if sum("Logged out" in line for line in sg.dovecot_log()) >= entries:
                        break
                    time.sleep(0.5)
            rss = scale.rss_kib(pid)
            threads = scale.ThreadSampler(pid).now()
            logged = sum(1 for line in sg.dovecot_log() if "Login:" in line)
            run.stop()
    return base, rss, threads, logged


def startup(entries):
    with scale.ScaleGateway(users=1) as sg:
        sg.install(polling_interval=3600)
        names = [f"entry{i:06d}" for i in range(entries)]
        sg.add_entries(soap_url="http://127.0.0.1:9/soap", smtp_port=9, names=names)
        start = time.monotonic()
        with sg.run(syslog=False) as run:
            ready = run.notify.wait_for("READY=1", timeout=60)
            wanted = (f"STATUS=Polling {entries} mailboxes every 3600 s; 0 working, 0 waiting, "
                      f"{entries} idle")
            polling = scale.wait_for(
                lambda: any(line.startswith(wanted) for line in run.notify.lines()), timeout=60,
                step=0.01) and time.monotonic()
            rss = scale.rss_kib(run.program_pid())
            run.stop()
        return ready - start, (polling - start) if polling else None, rss


def listen_overflows():
    """The kernel's count of connections dropped because a listen queue was full."""
    with open("/proc/net/netstat") as f:
        rows = [line.split() for line in f]
    for names, values in zip(rows[::2], rows[1::2]):
        if names[0] == "TcpExt:" and "ListenOverflows" in names:
            return int(values[names.index("ListenOverflows")])
    return 0


def burst(users, parallel_counts):
    """What a stock Dovecot does with `parallel` POP3 logins at once (each client: connect,
    USER, PASS, STAT, QUIT, a 20 s time-out as envoyd's): logins a second, failures, the
    kernel's listen queue overflows meanwhile, and Dovecot's log lines by kind."""
    for parallel in parallel_counts:
        with scale.ScaleGateway(users=users) as sg:
            before = listen_overflows()
            rate, failures = scale.login_rate(sg.dovecot.port, sg.names, parallel)
            overflows = listen_overflows() - before
            lines = scale.pattern_counts(sg.dovecot_log())
        print(f"{users} logins, {parallel:>3} at once: {rate:5.0f} logins/s, {failures:>3} failed, "
              f"{overflows:>5} listen queue overflows", flush=True)
        for text, count in lines.most_common(4):
            if "Login:" not in text and "Logged out" not in text and "starting up" not in text:
                print(f"    dovecot {count:>5}  {text}")


def main():
    sinks_program = sys.argv[1]
    parts = [a for a in sys.argv[2:] if not a.startswith("--")] or [
        "throughput", "memory", "startup"]
    options = dict(a[2:].split("=", 1) for a in sys.argv[2:] if a.startswith("--") and "=" in a)
    sizes = [int(s) for s in options.get("sizes", "10,100,500,2000").split(",")]
    total = int(options.get("total", "10000"))
    serial = "--serial" in sys.argv[2:]
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs",
          flush=True)
    if "burst" in parts:
        burst(500, [1, 10, 30, 100, 150, 300, 500])
    if "throughput" in parts:
        print(f"{'mailboxes':>9} {'login/s 1':>9} {'login/s 10':>10} {'envoyd s':>9} "
              f"{'req/s':>7} {'floor s':>8} {'ratio':>6} {'serial s':>9} {'x serial':>8} "
              f"{'threads':>7} {'failed':>6} {'busy':>5} {'syslog':>6}", flush=True)
        rate10 = None
        for m in sizes:
            r = throughput(sinks_program, m, total, serial)
            if m == 10:
                rate10 = total / r["envoyd"]
            floor = m / r["login10"] + (total / rate10 if rate10 else 0)
            serial_s = r.get("serial")
            print(f"{m:>9} {r['login1']:>9.0f} {r['login10']:>10.0f} {r['envoyd']:>9.2f} "
                  f"{total / r['envoyd']:>7.0f} {floor:>8.2f} {r['envoyd'] / floor:>6.2f} "
                  f"{serial_s or 0:>9.2f} {(serial_s or 0) / r['envoyd']:>8.2f} "
                  f"{r['threads']:>7} {r['failed']:>6} {r['busy']:>5} {r['syslog']:>6}",
                  flush=True)
            if "--detail" in sys.argv[2:]:
                for label in ("syslog_top", "dovecot_top"):
                    for text, count in r[label]:
                        print(f"    {label[:7]} {count:>6}  {text}")
    if "memory" in parts:
        for imap, entries in ((False, int(options.get("pop", "2000"))),
                              (True, int(options.get("imap", "1000")))):
            base, rss, threads, logged = idle_memory(entries, imap)
            print(f"{'IMAP' if imap else 'POP3'} {entries} idle entries ({logged} logged in): "
                  f"RSS {base} KiB without, {rss} KiB with, {(rss - base) / entries:.1f} KiB per "
                  f"entry, {threads} threads", flush=True)
    if "startup" in parts:
        entries = int(options.get("startup", "100000"))
        ready, polling, rss = startup(entries)
        print(f"start-up with {entries} entries: READY after {ready:.2f} s, sessions made and "
              f"polling after {polling or -1:.2f} s, RSS {rss} KiB", flush=True)


if __name__ == "__main__":
    main()
