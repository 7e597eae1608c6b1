"""End-to-end benchmark of envoyd: requests waiting in real Dovecot mailboxes, a fast local SOAP
endpoint and a fast SMTP sink (e2e_sinks), time until every reply has arrived; beside it the
same work done by baseline.py, a plain Python script, against the same servers.

usage: /usr/bin/python3 run_e2e_bench.py SINKS_PROGRAM [one]  (ENVOY_STAGE: installed programs)

"one": only the one-mailbox scenario and the backlog of 1,000 requests of 200 kB.

Scenarios: 1 mailbox of 1,000 small requests; 10 mailboxes of 100 each; and, for memory, 1
mailbox of 1,000 requests of about 20 kB. The clock starts at envoyd's first poll (one polling
interval after it reported READY=1) and stops when the sink has accepted the last reply; each
figure is the median of three runs. envoyd's peak RSS is its VmHWM at the end of the run.
"POP3 only" is the rate at which Dovecot serves the same mailboxes to poplib, one after the
other with nothing else done. envoyd's sessions each poll on a thread of their own, so with
several mailboxes envoyd can go faster than that.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "session"))
import gateway  # noqa: E402
import envoytest  # noqa: E402

PYTHON = "/usr/bin/python3"
POLLING_INTERVAL = 1


class Sinks:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        words = self.process.stdout.readline().split()
        assert words[0] == "READY", words
        self.http_port, self.smtp_port = int(words[1]), int(words[2])
        self.delivered = 0

    def wait_for(self, total, timeout=300):
        """Reads DELIVERED lines until `total`; returns the monotonic time of the last one."""
        deadline = time.monotonic() + timeout
        while self.delivered < total:
            line = self.process.stdout.readline()
            if not line or time.monotonic() > deadline:
                raise RuntimeError(f"only {self.delivered} of {total} replies")
            if line.startswith("DELIVERED"):
                self.delivered = int(line.split()[1])
        return time.monotonic()

    def close(self):
        self.process.stdin.close()
        self.process.kill()
        self.process.wait()


def small_request(mailbox, n, size=0):
    text = f"{mailbox} request {n}" + (" " + "x" * size if size else "")
    return gateway.request(f"client{n}@client.example", gateway.echo(text),
                           encoding="base64" if n % 2 else "quoted-printable")


def fill(gw, mailboxes, per_mailbox, size):
    total_bytes = 0
    for mailbox in mailboxes:
        for n in range(per_mailbox):
            data = small_request(mailbox, n, size)
            total_bytes += len(data)
            gw.mail(mailbox, data)
    return total_bytes


def cpu_seconds(pid):
    """User and system CPU time of a running process."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_envoyd(sinks_program, mailboxes, per_mailbox, size=0, settings=None):
    """`settings`: more REG_DWORD product values, name -> number."""
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
            gw.install(polling_interval=POLLING_INTERVAL)
            for name, value in (settings or {}).items():
                gw.envoyreg("set", gateway.PRODUCT_KEY, name, "dword", str(value))
            for m in mailboxes:
                gw.add_entry(m, m, soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                             smtp_port=sinks.smtp_port, log=False)
            retrieved = fill(gw, mailboxes, per_mailbox, size)
            with gw.run(syslog=False) as run:
                ready = run.notify.wait_for("READY=1", timeout=20)
                end = sinks.wait_for(len(mailboxes) * per_mailbox)
                rss = gateway.peak_rss_kib(run.program_pid())
                cpu = cpu_seconds(run.program_pid())
                run.stop()
            elapsed = end - (ready + POLLING_INTERVAL)
            return elapsed, rss, retrieved, cpu
    finally:
        sinks.close()


def run_baseline(sinks_program, mailboxes, per_mailbox):
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
            fill(gw, mailboxes, per_mailbox, 0)
            start = time.monotonic()
            script = subprocess.Popen([PYTHON, os.path.join(HERE, "baseline.py"),
                                       str(gw.dovecot.port), str(sinks.http_port),
                                       str(sinks.smtp_port), *[f"{m}:{m}-pw" for m in mailboxes]],
                                      stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(script.pid, 0)
            script.returncode = os.waitstatus_to_exitcode(status)
            assert script.returncode == 0, script.returncode
            end = sinks.wait_for(len(mailboxes) * per_mailbox)
            return end - start, usage.ru_utime + usage.ru_stime
    finally:
        sinks.close()


def pop_phase(mailboxes, per_mailbox):
    """Seconds that Dovecot needs for the POP3 conversations alone (poplib, one mailbox after
    the other): for comparison; envoyd's sessions hold their conversations in parallel."""
    import poplib
    with gateway.Gateway() as gw:
        gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
        fill(gw, mailboxes, per_mailbox, 0)
        start = time.monotonic()
        for m in mailboxes:
            pop = poplib.POP3("127.0.0.1", gw.dovecot.port)
            pop.user(m)
            pop.pass_(f"{m}-pw")
            count, _ = pop.stat()
            for number in range(1, count + 1):
                pop.retr(number)
                pop.dele(number)
            pop.quit()
        return time.monotonic() - start


def main():
    sinks_program = sys.argv[1]
    only_one = sys.argv[2:] == ["one"]
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'scenario':<22}{'envoyd req/s':>13}{'script req/s':>13}{'ratio':>7}{'goal':>6}"
          f"{'peak RSS':>11}{'CPU ms/req envoyd':>19}{'script':>8}{'POP3 only req/s':>17}")
    for name, mailboxes, per_mailbox, goal in [
            ("1 mailbox x 1000", ["box00"], 1000, 1.5),
            ("10 mailboxes x 100", [f"box{i:02d}" for i in range(10)], 100, 4.0)][:1 if only_one else 2]:
        total = len(mailboxes) * per_mailbox
        # The median of three runs of each, to damp the noise of a shared machine.
        runs = sorted((run_envoyd(sinks_program, mailboxes, per_mailbox) for _ in range(3)),
                      key=lambda r: r[0])
        elapsed, rss, _, cpu = runs[1]
        script, script_cpu = sorted(
            (run_baseline(sinks_program, mailboxes, per_mailbox) for _ in range(3)))[1]
        ratio = (total / elapsed) / (total / script)
        pop = pop_phase(mailboxes, per_mailbox)
        print(f"{name:<22}{total / elapsed:>13.0f}{total / script:>13.0f}{ratio:>7.2f}"
              f"{goal:>6.1f}{rss / 1024:>7.1f} MiB{1000 * cpu / total:>19.3f}"
              f"{1000 * script_cpu / total:>8.3f}{total / pop:>17.0f}", flush=True)
    print("\nenvoyd's peak RSS against the bytes retrieved in one poll (1 mailbox x 1000):")
    # The last is the backlog of 200 MB: peak RSS must not grow with it (goal: under 96 MiB).
    for size in ((200000,) if only_one else (0, 10000, 20000, 40000, 200000)):
        elapsed, rss, retrieved, _ = run_envoyd(sinks_program, ["box00"], 1000, size)
        print(f"  {retrieved / 1e6:8.1f} MB retrieved: peak RSS {rss / 1024:7.1f} MiB, "
              f"{1000 / elapsed:6.0f} req/s", flush=True)


if __name__ == "__main__":
    main()
