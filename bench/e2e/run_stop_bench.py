"""How long envoyd takes to stop: from SIGTERM until the process has exited, with real Dovecot,
SMTP and SOAP peers, in three cases:

  idle          one mailbox, nothing in hand
  in the grace  the request in hand is a SOAP call of 500 ms: it is finished, then envoyd ends
  abandoned     the request in hand is a SOAP call of 8 s: abandoned after the 1.5 s grace

SIGTERM is sent once the SOAP service has the call. Each case runs three times; the median and
the slowest are printed. On an ordinary machine every stop ends within 2 s. The tests assert
what a stop does (StopWhileBusyTest and the spool and hostile peer tests); this prints how long.

usage: /usr/bin/python3 run_stop_bench.py  (ENVOY_STAGE: installed programs)
"""

import os
import statistics
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "session"))
import gateway  # noqa: E402
from gateway import echo, request, wait_until  # noqa: E402

RUNS = 3
CASES = [("idle", None), ("in the grace", 500), ("abandoned", 8000)]


def stop_seconds(call_ms):
    with gateway.Gateway() as gw:
        gw.start_peers({"box": "box-secret"})
        gw.install(polling_interval=1)
        gw.add_entry("box", "box")
        if call_ms is not None:
            gw.mail("box", request("slow@client.example",
                                   gateway.envelope("Slow", "ms", str(call_ms))))
        else:
            gw.mail("box", request("quick@client.example", echo("quick")))
        with gw.run(syslog=False) as run:
            if run.notify.wait_for("READY=1", timeout=60) is None:
                raise RuntimeError("envoyd did not report READY=1")
            if call_ms is None:
                if not gw.wait_for_replies(1, timeout=60):
                    raise RuntimeError("the request was not answered")
            else:
                calls = gw.soap.directory / "requests.log"
                if not wait_until(lambda: calls.exists() and b"Slow" in calls.read_bytes(),
                                  timeout=60):
                    raise RuntimeError("the call did not reach the SOAP service")
            started = time.monotonic()
            status = run.stop(timeout=60)
            took = time.monotonic() - started
        if status != 0:
            raise RuntimeError(f"envoyd exited with status {status}")
        return took


def main():
    print(f"{'case':<14} {'median s':>9} {'slowest s':>10}")
    for name, call_ms in CASES:
        times = [stop_seconds(call_ms) for _ in range(RUNS)]
        print(f"{name:<14} {statistics.median(times):9.3f} {max(times):10.3f}", flush=True)


if __name__ == "__main__":
    main()
