"""Failover figures (needs root, namespaces and scripts/packages/cluster.txt).

usage: /usr/bin/python3 run_failover_bench.py SINKS_PROGRAM   (ENVOY_STAGE: installed programs)

1. The resource agent's monitor: its wall time and CPU time (median of 50 calls against a
   running envoyd started by the agent), and envoyd's throughput on one mailbox of 1,000
   waiting requests (real Dovecot, the fast sinks of bench/e2e; from the agent's start, whose
   poll takes them, to the last reply) with no monitor and with a monitor every 0.5 s, ten
   times as often as the recommended interval.
2. The takeover time of the test suite's two-node cluster (tests/failover/cluster.py) under
   200 requests in flight: a power cut (kill to the first reply of the other node) and a hung
   daemon (SIGSTOP to the first reply of the restarted one), with Corosync's default token and
   a monitor every 10 s (the agent's advertised interval), then with the recommended token
   1000 ms and a monitor every 5 s. Each figure is one run: they vary with the moment of the
   kill within the token and monitor periods.
"""

import os
import resource
import signal
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "failover"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "session"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "e2e"))
import cluster  # noqa: E402
import gateway  # noqa: E402
import envoytest  # noqa: E402
import test_cluster  # noqa: E402
import test_ocf_agent  # noqa: E402
from run_e2e_bench import Sinks, fill  # noqa: E402


def monitor_figures(sinks_program):
    results = {}
    for label, interval in (("no monitor", None), ("monitor every 0.5 s", 0.5)):
        sinks = Sinks(sinks_program)
        try:
            with gateway.Gateway() as gw:
                gw.start_peers({"bench": "bench-pw"}, smtp=False, soap=False)
                gw.install(polling_interval=3600)
                gw.add_entry("bench", "bench", soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                             smtp_port=sinks.smtp_port, log=False)
                cluster.give_state_to_daemon(gw.root.path, test_ocf_agent.DAEMON_UID)
                agent = test_ocf_agent.Agent(gw.root.path, "bench")
                # Waiting before the start: the start's own poll takes them all.
                fill(gw, ["bench"], 1000, 0)
                stop = threading.Event()

                def monitors():
                    while not stop.wait(interval):
                        agent.run("monitor")
                try:
                    start = time.monotonic()
                    assert agent.run("start").returncode == 0
                    if interval is not None:
                        threading.Thread(target=monitors, daemon=True).start()
                    end = sinks.wait_for(1000)
                    stop.set()
                    results[label] = 1000 / (end - start)
                    if interval is None:
                        walls, cpus = [], []
                        for _ in range(50):
                            before = resource.getrusage(resource.RUSAGE_CHILDREN)
                            began = time.monotonic()
                            assert agent.run("monitor").returncode == 0
                            walls.append(time.monotonic() - began)
                            after = resource.getrusage(resource.RUSAGE_CHILDREN)
                            cpus.append(after.ru_utime + after.ru_stime - before.ru_utime -
                                        before.ru_stime)
                        results["monitor wall ms"] = statistics.median(walls) * 1000
                        results["monitor cpu ms"] = statistics.median(cpus) * 1000
                finally:
                    agent.run("stop")
        finally:
            sinks.close()
    return results


def takeover(token_ms, monitor):
    directory = envoytest.scratch_dir("envoy-cluster-")
    os.chmod(directory, 0o755)
    gw, ha = test_cluster.failover_gateway(directory, token_ms=token_ms, monitor=monitor)
    load = test_cluster.Load(gw)
    program = envoytest.program("envoyd")
    try:
        def active():
            found = []
            cluster.Cluster.wait(lambda: found.append(ha.started_on("envoyd")) or found[-1],
                                 120, "envoyd was not started")
            return ha.node(found[-1])

        def timed(event, serving, settled=lambda: True):
            before = load.replies()
            load.send()
            gateway.wait_until(lambda: load.replies() > before, 120, step=0.02)
            event()
            start = time.monotonic()
            cluster.Cluster.wait(settled, 120, "did not settle")
            served = load.replies(serving.address)
            gateway.wait_until(lambda: load.replies(serving.address) > served, 240, step=0.02)
            return time.monotonic() - start

        node = active()
        [pid] = node.processes(program)
        hung = timed(lambda: os.kill(pid, signal.SIGSTOP), node,
                     lambda: node.processes(program) not in ([], [pid]))
        victim = active()
        survivor = next(n for n in ha.nodes if n is not victim)
        cut = timed(victim.power_cut, survivor)
        return cut, hung
    finally:
        ha.stop()
        gw.close()
        envoytest.remove_scratch(directory)


def main():
    reason = cluster.unavailable_reason() or test_ocf_agent.SKIP
    if reason:
        sys.exit(f"skipped: {reason}")
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    figures = monitor_figures(sys.argv[1])
    print(f"monitor: {figures['monitor wall ms']:.0f} ms wall, "
          f"{figures['monitor cpu ms']:.0f} ms CPU (median of 50)")
    print(f"throughput, 1 mailbox x 1000: {figures['no monitor']:.0f} req/s without monitors, "
          f"{figures['monitor every 0.5 s']:.0f} req/s with a monitor every 0.5 s")
    print(f"{'settings':<44}{'power cut s':>12}{'hung daemon s':>15}")
    for label, token, monitor in (("default token (3000 ms), monitor 10 s", None, "10s"),
                                  ("token 1000 ms, monitor 5 s (recommended)", 1000, "5s")):
        cut, hung = takeover(token, monitor)
        print(f"{label:<44}{cut:>12.1f}{hung:>15.1f}")


if __name__ == "__main__":
    main()
