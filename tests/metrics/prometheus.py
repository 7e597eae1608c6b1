"""A real Prometheus server for envoy's metrics tests: Debian's `prometheus`, started on
127.0.0.1 with its own configuration and data directory in a scratch folder, scraping the given
targets every second; queried through its HTTP API.

    with prometheus.Prometheus(scratch, ["127.0.0.1:9469"]) as prom:
        prom.wait_until(lambda: prom.value("envoy_mailboxes") == 2)

Run by /usr/bin/python3.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse
import urllib.request

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"


def unavailable_reason():
    for tool in (PROMETHEUS, PROMTOOL):
        if not os.access(tool, os.X_OK):
            return f"{tool} is not installed (Debian package prometheus)"
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    def __init__(self, directory, targets, job="envoy", rules=None):
        """`rules`: the text of a rule file that the server evaluates (every second)."""
        self.directory = directory
        self.port = _free_port()
        self.process = None
        os.makedirs(os.path.join(directory, "data"), exist_ok=True)
        self.config = os.path.join(directory, "prometheus.yml")
        if rules is not None:
            with open(os.path.join(directory, "rules.yml"), "w") as f:
                f.write(rules)
        with open(self.config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1s\n" +
                    ("rule_files: [rules.yml]\n" if rules is not None else "") +
                    f"scrape_configs:\n  - job_name: {job}\n    static_configs:\n"
                    f"      - targets: [{', '.join(repr(t) for t in targets)}]\n")

    def start(self, timeout=30):
        self.log = open(os.path.join(self.directory, "prometheus.log"), "wb")
        self.process = subprocess.Popen(
            [PROMETHEUS, f"--config.file={self.config}",
             f"--storage.tsdb.path={os.path.join(self.directory, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("prometheus ended: " + self.log_text())
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("prometheus did not become ready: " + self.log_text())

    def log_text(self):
        with open(os.path.join(self.directory, "prometheus.log"), "rb") as f:
            return f.read().decode(errors="replace")[-2000:]

    def query(self, expression):
        """The instant vector of `expression`: [(labels, value)]."""
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?" +
               urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=5) as answer:
            reply = json.load(answer)
        if reply["status"] != "success":
            raise RuntimeError(f"{expression}: {reply}")
        return [(item["metric"], float(item["value"][1])) for item in reply["data"]["result"]]

    def value(self, expression):
        """The one value of `expression`, or None when it has no sample (or several)."""
        result = self.query(expression)
        return result[0][1] if len(result) == 1 else None

    def targets_up(self):
        return self.value("min(up)") == 1

    def wait_until(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
