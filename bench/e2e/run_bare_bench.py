"""envoyd beside the physical floor of its work: a bare C client (e2e_bare_client) that does
only the three legs (POP3 RETR and DELE, an HTTP POST, an SMTP send), with no spool, no fsync
and no MIME work, against the same Dovecot and the same fast sinks (e2e_sinks).

usage: /usr/bin/python3 run_bare_bench.py SINKS_PROGRAM BARE_CLIENT [PER_MAILBOX]
       (ENVOY_STAGE: installed programs; PER_MAILBOX default 1000)

Four contenders, run interleaved (envoyd with SmtpRepliesPerConversation 1, its old shape;
envoyd as installed, its replies sharing SMTP conversations; the bare client in envoyd's old
shape; the bare client with one SMTP conversation per mailbox; then again), three rounds,
medians; each timed on the
benchmark's monotonic clock from its start (envoyd: its first poll; the client: its start) to
the moment the SMTP sink has taken the last reply. Scenarios: 1 mailbox and 10 mailboxes.
"""

import os
import statistics
import subprocess
import sys
import time

import run_e2e_bench as e2e
from run_e2e_bench import gateway, Sinks, fill

ROUNDS = 3


def run_bare(sinks_program, client, mailboxes, per_mailbox, shape):
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
            fill(gw, mailboxes, per_mailbox, 0)
            accounts = "".join(f"{m}:{m}-pw\n" for m in mailboxes)
            start = time.monotonic()
            process = subprocess.Popen([client, str(gw.dovecot.port), str(sinks.http_port),
                                        str(sinks.smtp_port), shape], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            process.stdin.write(accounts)
            process.stdin.close()
            # The sink's lines are read while the client runs: a sink whose output is not read
            # stops taking mail once the pipe is full.
            end = sinks.wait_for(len(mailboxes) * per_mailbox)
            process.stdout.read()
            errors = process.stderr.read()
            if process.wait(timeout=600) != 0:
                raise RuntimeError(f"bare client: {errors.strip()}")
            return end - start
    finally:
        sinks.close()


def main():
    sinks_program, client = sys.argv[1], sys.argv[2]
    per_mailbox = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'scenario':<22}{'envoyd, old':>12}{'bare, old shape':>17}{'ratio':>7}"
          f"{'envoyd':>9}{'bare, 1 SMTP/mailbox':>22}{'ratio':>7}   (req/s, medians of {ROUNDS})")
    for name, mailboxes in [("1 mailbox", ["box00"]),
                            ("10 mailboxes", [f"box{i:02d}" for i in range(10)])]:
        total = len(mailboxes) * per_mailbox
        times = {"envoyd-old": [], "envoyd": [], "per-reply": [], "per-mailbox": []}
        for _ in range(ROUNDS):
            times["envoyd-old"].append(e2e.run_envoyd(sinks_program, mailboxes, per_mailbox,
                                                      settings={"SmtpRepliesPerConversation": 1})[0])
            times["envoyd"].append(e2e.run_envoyd(sinks_program, mailboxes, per_mailbox)[0])
            for shape in ("per-reply", "per-mailbox"):
                times[shape].append(run_bare(sinks_program, client, mailboxes, per_mailbox, shape))
        rate = {k: total / statistics.median(v) for k, v in times.items()}
        print(f"{name + ' x ' + str(per_mailbox):<22}{rate['envoyd-old']:>12.0f}"
              f"{rate['per-reply']:>17.0f}{rate['envoyd-old'] / rate['per-reply']:>7.2f}"
              f"{rate['envoyd']:>9.0f}"
              f"{rate['per-mailbox']:>22.0f}{rate['envoyd'] / rate['per-mailbox']:>7.2f}",
              flush=True)


if __name__ == "__main__":
    main()
