"""How long `envoyctl queue` takes over a large outbound queue.

usage: /usr/bin/python3 run_queue_bench.py [COUNT...]   (ENVOY_STAGE: the installed programs)

For each COUNT (default 1,000 and 10,000) one mailbox's spool is filled with COUNT queued
replies (each a 2 KiB message, as the session writes them: docs/spool.md) and 10 set-aside
requests, then `envoyctl queue` is timed, wall clock from its start to its exit, median of five
runs: once against a running envoyd (real Dovecot behind the entry; PollingInterval 3600, so
the session does not touch the queue meanwhile), once with envoyd stopped (envoyctl reads the
spool itself). The goal: under 1 s at 10,000, and a cost that grows linearly.
"""

import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.environ.get(
    "ENVOY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "session"))
import gateway  # noqa: E402
import envoytest  # noqa: E402

MAILBOX = "Bench-Box"


def field(name, text):
    return b"%s %d\n%s\n" % (name, len(text), text)


def fill(spool, count):
    os.makedirs(spool, mode=0o700, exist_ok=True)
    message = b"Subject: re\r\n\r\n" + b"x" * 2048 + b"\r\n"
    now = int(time.time())
    for n in range(1, count + 1):
        to = b"client%05d@example.org" % n
        data = (b"envoy-reply 1 %020d %020d %020d c\n" % (now - 600, now + 3000, 2)
                + field(b"recipient", to) + field(b"sender", b"soap@gateway.example")
                + field(b"summary", b"FROM: <" + to + b">") + field(b"request", b"<q/>")
                + field(b"response", b"<a/>") + field(b"message", message))
        with open(os.path.join(spool, "%020d.reply" % n), "wb") as f:
            f.write(data)
    for n in range(10):
        with open(os.path.join(spool, "%020d-%020d.failed" % (n + 1, 0)), "wb") as f:
            f.write(b"From: <held%d@example.org>\r\nMessage-ID: <%d@example.org>\r\n\r\n<q/>\r\n"
                    % (n, n))


def timed(gw):
    times = []
    for _ in range(5):
        began = time.monotonic()
        result = subprocess.run([envoytest.program("envoyctl"), "queue"], env=gw.root.env(),
                                capture_output=True, timeout=60)
        times.append(time.monotonic() - began)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode())
    return statistics.median(times), result.stdout


def run(count):
    with gateway.Gateway() as gw:
        gw.start_peers({"bench": "bench-pw"}, smtp=False, soap=False)
        gw.install(polling_interval=3600)
        gw.add_entry(MAILBOX, "bench", soap_url="http://127.0.0.1:9/soap", smtp_port=9)
        spool = os.path.join(gw.root.path, "var", "spool", "envoyd", MAILBOX.lower())
        fill(spool, count)
        for name in [spool] + [os.path.join(spool, n) for n in os.listdir(spool)]:
            envoytest.give_to_daemon(name)
        with gw.run(syslog=False) as service:
            if not gateway.wait_until(lambda: subprocess.run(
                    [envoytest.program("envoyctl"), "poll", "No-Such-Box"], env=gw.root.env(),
                    capture_output=True).returncode == 1, timeout=20):
                raise RuntimeError("envoyd does not answer on its control socket")
            running, listing = timed(gw)
            service.stop()
        stopped, _ = timed(gw)
        total = listing.decode().splitlines()[-1]
        return running, stopped, len(listing), total


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1000, 10000]
    print("| queued replies | envoyd running | envoyd stopped | listing | total line |")
    print("|---|---|---|---|---|")
    for count in counts:
        running, stopped, size, total = run(count)
        print(f"| {count:,} | {running * 1000:.0f} ms | {stopped * 1000:.0f} ms | "
              f"{size / 1e6:.1f} MB | {total} |", flush=True)


if __name__ == "__main__":
    main()
