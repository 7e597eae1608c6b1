"""envoyd beside the physical floor of its work: a bare C client (e2e_bare_client) that does
only the three legs (POP3 RETR and DELE, an HTTP POST, an SMTP send), with no spool, no fsync
and no MIME work, against the same Dovecot and the same fast sinks (e2e_sinks).

usage: /usr/bin/python3 run_bare_bench.py SINKS_PROGRAM BARE_CLIENT [PER_MAILBOX] [--overlap]
       (ENVOY_STAGE: installed programs; PER_MAILBOX default 1000)

Four contenders, run interleaved (envoyd with SmtpRepliesPerConversation 1, its old shape;
envoyd as installed, its replies sharing SMTP conversations; the bare client in envoyd's old
shape; the bare client with one SMTP conversation per mailbox; then again), three rounds,
medians; each timed on the
benchmark's monotonic clock from its start (envoyd: its first poll; the client: its start) to
the moment the SMTP sink has taken the last reply. Scenarios: 1 mailbox and 10 mailboxes.

--overlap: no envoyd; the bare client only, with one SMTP conversation per mailbox, its legs one
after the other ("per-mailbox") and overlapped ("overlap": the next HTTP call while the reply
before it is sent), interleaved, five rounds, medians; with the time each leg takes per request
as the client measures it.
"""

import os
import statistics
import subprocess
import sys
import time

import run_e2e_bench as e2e
from run_e2e_bench import gateway, Sinks, fill

ROUNDS = 3


def run_bare(sinks_program, client, mailboxes, per_mailbox, shape, legs=None):
    """`legs`: a list; when given, the client's LEGS line is appended to it as
    (requests, SOAP seconds, SMTP seconds, seconds from the end of retrieval to the last reply,
    summed over the mailboxes)."""
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
            fill(gw, mailboxes, per_mailbox, 0)
            accounts = "".join(f"{m}:{m}-pw\n" for m in mailboxes)
            start = time.monotonic()
            process = subprocess.Popen([client, str(gw.dovecot.port), str(sinks.http_port),
                                        str(sinks.smtp_port), shape]
                                       + (["--legs"] if legs is not None else []),
                                       stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            process.stdin.write(accounts)
            process.stdin.close()
            # The sink's lines are read while the client runs: a sink whose output is not read
            # stops taking mail once the pipe is full.
            end = sinks.wait_for(len(mailboxes) * per_mailbox)
            output = process.stdout.read()
            errors = process.stderr.read()
            if process.wait(timeout=600) != 0:
                raise RuntimeError(f"bare client: {errors.strip()}")
            if legs is not None:
                words = next(line for line in output.splitlines() if line.startswith("LEGS")).split()
                legs.append((int(words[1]), float(words[2]), float(words[3]), float(words[4])))
            return end - start
    finally:
        sinks.close()


OVERLAP_ROUNDS = 5


def main_overlap(sinks_program, client, per_mailbox):
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'scenario':<22}{'sequential':>11}{'overlap':>9}{'gain':>7}"
          f"{'SOAP us':>9}{'SMTP us':>9}{'legs us':>9}{'SOAP us':>9}{'SMTP us':>9}{'legs us':>9}"
          f"{'gain':>7}")
    print(f"   (req/s from the first POP3 connection, medians of {OVERLAP_ROUNDS}; then per request,"
          " sequential and overlap: each leg's time and the time after retrieval, in one"
          " mailbox; the gain in that time)")
    for name, mailboxes in [("1 mailbox", ["box00"]),
                            ("10 mailboxes", [f"box{i:02d}" for i in range(10)])]:
        total = len(mailboxes) * per_mailbox
        times = {"per-mailbox": [], "overlap": []}
        legs = {"per-mailbox": [], "overlap": []}
        for _ in range(OVERLAP_ROUNDS):
            for shape in times:
                times[shape].append(run_bare(sinks_program, client, mailboxes, per_mailbox, shape,
                                             legs[shape]))
        rate = {k: total / statistics.median(v) for k, v in times.items()}
        per_request = {k: tuple(statistics.median(run[i] / run[0] for run in v) * 1e6
                                for i in (1, 2, 3))
                       for k, v in legs.items()}
        runs = " ".join(f"{total / t:.0f}/{total / u:.0f}"
                        for t, u in zip(times["per-mailbox"], times["overlap"]))
        print(f"{name + ' x ' + str(per_mailbox):<22}{rate['per-mailbox']:>11.0f}"
              f"{rate['overlap']:>9.0f}{rate['overlap'] / rate['per-mailbox']:>7.2f}"
              + "".join(f"{x:>9.0f}" for x in per_request["per-mailbox"] + per_request["overlap"])
              + f"{per_request['per-mailbox'][2] / per_request['overlap'][2]:>7.2f}"
              f"   runs: {runs}", flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


def main():
    arguments = [a for a in sys.argv[1:] if a != "--overlap"]
    sinks_program, client = arguments[0], arguments[1]
    per_mailbox = int(arguments[2]) if len(arguments) > 2 else 1000
    if "--overlap" in sys.argv[1:]:
        return main_overlap(sinks_program, client, per_mailbox)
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
