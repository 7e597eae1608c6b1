"""End-to-end benchmark of envoyd with its metrics scraped: the same runs as run_e2e_bench.py
(real Dovecot, the fast sinks of e2e_sinks), three ways, interleaved so that the load of a shared
machine falls on all alike:

  off         no MetricsListen (the default);
  prometheus  MetricsListen on loopback, and a real Prometheus scraping it every second;
  10 ms       MetricsListen, and a client scraping it every 10 ms (a hundred times Prometheus's
              rate, to show what a scrape costs at all).

usage: /usr/bin/python3 run_metrics_bench.py SINKS_PROGRAM [RUNS]   (ENVOY_STAGE: installed
programs; RUNS per way, default 5)

Prints the median rate of each way (requests per second, from envoyd's first poll to the last
reply at the sink), the spread, the change against "off", and envoyd's own CPU time per request
(user and system), which a loaded machine disturbs less than the rate.
"""

import os
import statistics
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("ENVOY_SOURCE_DIR", SOURCE_DIR)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "metrics"))
import run_e2e_bench as e2e  # noqa: E402
import gateway  # noqa: E402  (put on the path by run_e2e_bench)
import envoytest  # noqa: E402
import prometheus  # noqa: E402


class FastScraper:
    def __init__(self, port, every):
        self.port, self.every, self.count = port, every, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(self.every):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=2) as a:
                    a.read()
                self.count += 1
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.thread.join()


def run(sinks_program, mailboxes, per_mailbox, way):
    sinks = e2e.Sinks(sinks_program)
    scraper = prom = None
    try:
        with gateway.Gateway() as gw:
            gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
            gw.install(polling_interval=e2e.POLLING_INTERVAL)
            port = gateway.free_port()
            if way != "off":
                gw.envoyreg("set", gateway.PRODUCT_KEY, "MetricsListen", "sz", f"127.0.0.1:{port}")
            for m in mailboxes:
                gw.add_entry(m, m, soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                             smtp_port=sinks.smtp_port, log=False)
            e2e.fill(gw, mailboxes, per_mailbox, 0)
            if way == "prometheus":
                prom = prometheus.Prometheus(envoytest.scratch_dir("envoy-bench-prom-"),
                                             [f"127.0.0.1:{port}"]).start()
            with gw.run(syslog=False) as service:
                ready = service.notify.wait_for("READY=1", timeout=20)
                if way == "10 ms":
                    scraper = FastScraper(port, 0.01)
                end = sinks.wait_for(len(mailboxes) * per_mailbox)
                scrapes = scraper.count if scraper else None
                if prom:
                    scrapes = prom.value('sum(count_over_time(up[5m]))')
                cpu = e2e.cpu_seconds(service.program_pid())
                service.stop()
            total = len(mailboxes) * per_mailbox
            return total / (end - (ready + e2e.POLLING_INTERVAL)), 1000 * cpu / total, scrapes
    finally:
        if scraper:
            scraper.close()
        if prom:
            prom.stop()
        sinks.close()


def main():
    sinks_program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    ways = ["off", "prometheus", "10 ms"]
    for name, mailboxes, per_mailbox in [
            ("1 mailbox x 3000", ["box00"], 3000),
            ("10 mailboxes x 300", [f"box{i:02d}" for i in range(10)], 300)]:
        rates = {way: [] for way in ways}
        cpus = {way: [] for way in ways}
        for _ in range(runs):
            for way in ways:
                rate, cpu, scrapes = run(sinks_program, mailboxes, per_mailbox, way)
                rates[way].append(rate)
                cpus[way].append(cpu)
                print(f"  {name}, {way}: {rate:.0f} req/s, envoyd CPU {cpu:.3f} ms/req"
                      + (f" ({scrapes:.0f} scrapes)" if scrapes is not None else ""), flush=True)
        base = statistics.median(rates["off"])
        base_cpu = statistics.median(cpus["off"])
        for way in ways:
            median = statistics.median(rates[way])
            cpu = statistics.median(cpus[way])
            print(f"{name:<20} {way:<11} median {median:7.0f} req/s "
                  f"(min {min(rates[way]):.0f}, max {max(rates[way]):.0f}), "
                  f"{100 * (median / base - 1):+.1f} % against off; envoyd CPU {cpu:.3f} ms/req "
                  f"({100 * (cpu / base_cpu - 1):+.1f} %)", flush=True)


if __name__ == "__main__":
    main()
