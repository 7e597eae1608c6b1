"""End-to-end benchmark of envoyd over IMAP beside POP3, from the same Dovecot.

usage: /usr/bin/python3 run_imap_bench.py SINKS_PROGRAM [many]  (ENVOY_STAGE: installed programs)

"many": only the backlog of 100,000 waiting requests.

Throughput: 1,000 small requests waiting in one mailbox, taken once over IMAP (imap://, the
session starts with the service and goes on to IDLE) and once over POP3, each answered through
e2e_sinks (a fast SOAP endpoint and SMTP sink). The clock starts at envoyd's READY=1 for IMAP
(the session connects at once) and at its first poll (one PollingInterval of 1 s later) for
POP3, and stops when the sink has the last reply. Medians of three runs.

Latency: with PollingInterval 600, 20 requests are delivered into the IMAP folder one at a time
(each once the previous reply is in, after a random pause of 0.1 to 0.5 s); the latency of each
is from the moment its file lands in the maildir to the sink's acceptance of its reply. POP3
cannot answer before its next poll: a request waits for half a PollingInterval on average and a
whole one at worst, which the POP3 run measures at PollingInterval 2 (20 requests at random
moments) to show the model holds, and scales to the default 600.

Backlog: 100,000 small requests waiting in one IMAP folder (written into the Maildir directly),
taken in cycles of 5,000 from one answer to UID SEARCH of every UID; the rate from READY=1 to
the last reply, envoyd's CPU time and its peak RSS (VmHWM).
"""

import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_e2e_bench as e2e  # noqa: E402
from run_e2e_bench import Sinks, cpu_seconds, fill, gateway, small_request  # noqa: E402
import peers  # noqa: E402  (on the path through gateway)


def start(gw, users):
    gw.users = dict(users)
    gw.dovecot = peers.DovecotPeer(os.path.join(gw.root.path, "peers", "dovecot"), gw.users,
                                       imap=True).start()


def throughput(sinks_program, protocol, count=1000):
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            start(gw, {"box00": "box00-pw"})
            gw.install(polling_interval=1)
            if protocol == "imap":
                gw.add_entry("box00", "box00", pop_host="imap://127.0.0.1",
                             pop_port=gw.dovecot.imap_port(),
                             soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                             smtp_port=sinks.smtp_port, log=False)
            else:
                gw.add_entry("box00", "box00", soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                             smtp_port=sinks.smtp_port, log=False)
            fill(gw, ["box00"], count, 0)
            with gw.run(syslog=False) as run:
                ready = run.notify.wait_for("READY=1", timeout=20)
                end = sinks.wait_for(count)
                cpu = cpu_seconds(run.program_pid())
                run.stop()
            begin = ready if protocol == "imap" else ready + 1
            return end - begin, cpu
    finally:
        sinks.close()


def backlog(sinks_program, count=100000):
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            start(gw, {"box00": "box00-pw"})
            gw.install(polling_interval=600)
            gw.add_entry("box00", "box00", pop_host="imap://127.0.0.1",
                         pop_port=gw.dovecot.imap_port(),
                         soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                         smtp_port=sinks.smtp_port, log=False)
            fill(gw, ["box00"], count, 0)
            with gw.run(syslog=False) as run:
                ready = run.notify.wait_for("READY=1", timeout=20)
                end = sinks.wait_for(count, timeout=1800)
                pid = run.program_pid()
                cpu = cpu_seconds(pid)
                rss = gateway.peak_rss_kib(pid)
                run.stop()
            return end - ready, cpu, rss
    finally:
        sinks.close()


def latencies(sinks_program, protocol, polling_interval, count=20):
    sinks = Sinks(sinks_program)
    rng = random.Random(14)
    try:
        with gateway.Gateway() as gw:
            start(gw, {"box00": "box00-pw"})
            gw.install(polling_interval=polling_interval)
            host = "imap://127.0.0.1" if protocol == "imap" else "127.0.0.1"
            port = gw.dovecot.imap_port() if protocol == "imap" else gw.dovecot.port
            gw.add_entry("box00", "box00", pop_host=host, pop_port=port,
                         soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                         smtp_port=sinks.smtp_port, log=False)
            result = []
            with gw.run(syslog=False) as run:
                run.notify.wait_for("READY=1", timeout=20)
                time.sleep(1.0)
                for n in range(count):
                    time.sleep(rng.uniform(0.1, 0.5) if protocol == "imap"
                               else rng.uniform(0, polling_interval))
                    delivered = time.monotonic()
                    gw.mail("box00", small_request("box00", n))
                    result.append(sinks.wait_for(n + 1, timeout=polling_interval + 30) - delivered)
                run.stop()
            return result
    finally:
        sinks.close()


def print_backlog(sinks_program, count=100000):
    elapsed, cpu, rss = backlog(sinks_program, count)
    print(f"IMAP, 1 folder x {count} waiting requests: {count / elapsed:7.0f} req/s  "
          f"{elapsed:6.1f} s  {cpu * 1000 / count:6.3f} ms CPU/req  peak RSS {rss / 1024:.1f} MiB",
          flush=True)


def main():
    sinks_program = sys.argv[1]
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    if sys.argv[2:] == ["many"]:
        print_backlog(sinks_program)
        return
    print("1 mailbox x 1000 waiting requests (median of three runs):")
    for protocol in ("imap", "pop3"):
        runs = sorted(throughput(sinks_program, protocol) for _ in range(3))
        elapsed, cpu = runs[1]  # CPU seconds over 1,000 requests: ms per request
        print(f"  {protocol:<5} {1000 / elapsed:7.0f} req/s  {elapsed:6.2f} s  "
              f"{cpu:6.3f} ms CPU/req", flush=True)
    imap = latencies(sinks_program, "imap", 600)
    print(f"IMAP, PollingInterval 600, 20 requests one at a time: median "
          f"{statistics.median(imap) * 1000:.0f} ms, max {max(imap) * 1000:.0f} ms", flush=True)
    pop = latencies(sinks_program, "pop3", 2)
    print(f"POP3, PollingInterval 2, 20 requests at random moments: median "
          f"{statistics.median(pop) * 1000:.0f} ms, max {max(pop) * 1000:.0f} ms; at the "
          f"default 600: median about {statistics.median(pop) / 2 * 600:.0f} s, max about 600 s",
          flush=True)
    print_backlog(sinks_program)


if __name__ == "__main__":
    main()
