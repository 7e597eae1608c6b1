"""Two builds of envoyd side by side on the end-to-end scenarios: 1 mailbox of 1,000 small
requests and 10 mailboxes of 100 each (run_e2e_bench.py's), the two builds' runs interleaved so
that both see the same load of a shared machine.

usage: /usr/bin/python3 run_compare_bench.py SINKS_PROGRAM BEFORE_STAGE AFTER_STAGE [--runs=5]
       [--mailboxes=1,10]

Each STAGE is an installed tree (cmake --install BUILD --prefix STAGE). Printed per scenario:
each build's median requests a second over the runs, every run's figure, and the change of the
medians.
"""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_e2e_bench  # noqa: E402
from run_e2e_bench import envoytest, run_envoyd  # noqa: E402


def main():
    sinks_program, before, after = sys.argv[1:4]
    options = dict(a[2:].split("=", 1) for a in sys.argv[4:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", "5"))
    sizes = [int(m) for m in options.get("mailboxes", "1,10").split(",")]
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs",
          flush=True)
    for name, mailboxes, per_mailbox in [
            ("1 mailbox x 1000", ["box00"], 1000),
            ("10 mailboxes x 100", [f"box{i:02d}" for i in range(10)], 100)]:
        if len(mailboxes) not in sizes:
            continue
        total = len(mailboxes) * per_mailbox
        rates = {before: [], after: []}
        for _ in range(runs):
            for stage in (before, after):
                envoytest.STAGE_DIR = stage
                elapsed = run_envoyd(sinks_program, mailboxes, per_mailbox)[0]
                rates[stage].append(total / elapsed)
        medians = {stage: statistics.median(r) for stage, r in rates.items()}
        print(f"{name}: before {medians[before]:.0f} req/s "
              f"({', '.join(f'{r:.0f}' for r in rates[before])}), after {medians[after]:.0f} "
              f"req/s ({', '.join(f'{r:.0f}' for r in rates[after])}): "
              f"{100 * (medians[after] / medians[before] - 1):+.1f} %", flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
