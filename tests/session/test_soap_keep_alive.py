"""envoyd's SOAP connections kept between requests (SoapKeepAlive), against the SOAP service
(spyne) behind nginx, with real Dovecot and SMTP peers. nginx's access log gives each request's
client connection; the service's requests.log each request it received.

- nginx with keepalive_timeout 1s closes the idle connection between two batches of requests:
  every request is answered, and reaches the service, exactly once.
- with nginx keeping idle connections (75 s), a batch of requests shares connections; with
  SoapKeepAlive 0 each request has its own, as before.
"""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402
from gateway import echo, request  # noqa: E402
import envoytest  # noqa: E402  (put on the path by gateway)
import peers  # noqa: E402
import test_ca  # noqa: E402

SKIP = None if os.access("/usr/sbin/nginx", os.X_OK) else "nginx is not installed"


class NginxPeer(peers.Peer):
    """The SOAP service behind nginx (nginx_peer.py); `port` is its plain HTTP server."""

    script = "nginx_peer.py"


@unittest.skipIf(SKIP, SKIP)
class SoapKeepAliveTest(unittest.TestCase):
    def serve(self, keepalive_timeout, keep_alive, batches):
        """Runs envoyd over `batches` (lists of request texts, each mailed once the one before
        was answered and nginx's idle time has passed); returns the connection of each request
        as nginx saw them and the texts the service received."""
        with gateway.Gateway() as gw:
            gw.start_peers({"kept": "kept-pw"}, soap=False)
            certs = tempfile.mkdtemp(prefix="envoy-keepalive-certs-")
            self.addCleanup(shutil.rmtree, certs, True)
            test_ca.make_all(certs)
            directory = os.path.join(gw.root.path, "peers", "nginx")
            nginx = NginxPeer(directory, f"--certs={certs}",
                              f"--keepalive-timeout={keepalive_timeout}")
            nginx.start()
            try:
                gw.install(polling_interval=1)
                if keep_alive is not None:
                    gw.envoyreg("set", gateway.PRODUCT_KEY, "SoapKeepAlive", "dword",
                                str(keep_alive))
                gw.add_entry("kept", "kept", soap_url=f"http://127.0.0.1:{nginx.port}/soap")
                answered = 0
                with gw.run(syslog=False):
                    for number, batch in enumerate(batches):
                        if number > 0:
                            time.sleep(1.5)  # past nginx's keepalive_timeout of 1 s
                        for text in batch:
                            gw.mail("kept", request(f"{text}@client.example", echo(text)))
                        answered += len(batch)
                        self.assertTrue(gw.wait_for_replies(answered, timeout=60),
                                        f"{len(gw.replies())} of {answered} replies")
                log = os.path.join(directory, "nginx", "logs", "access.log")
                served = []
                ceiling = time.monotonic() + 30
                while len(served) < answered and time.monotonic() < ceiling:
                    with open(log) as lines:
                        served = [line.split() for line in lines
                                  if line.startswith(f"{nginx.port} ")]
                    time.sleep(0.05)
                with open(os.path.join(directory, "soap", "requests.log"), "rb") as f:
                    received = re.findall(rb"<t:text>([^<]*)</t:text>", f.read())
                self.assertEqual(sorted(r["to"][0] for r in gw.replies()),
                                 sorted(f"{t}@client.example" for b in batches for t in b),
                                 "each request answered once")
            finally:
                nginx.stop()
            return [s[1] for s in served], sorted(t.decode() for t in received)

    def test_a_server_that_closes_idle_connections_after_a_second(self):
        batches = [[f"first{n}" for n in range(4)], [f"second{n}" for n in range(4)],
                   [f"third{n}" for n in range(4)]]
        connections, received = self.serve("1s", None, batches)
        self.assertEqual(received, sorted(t for b in batches for t in b),
                         "each request reached the service once")
        self.assertEqual(len(connections), 12)
        self.assertGreaterEqual(len(set(connections)), 3, "nginx closed between the batches")

    def test_requests_share_connections_unless_keep_alive_is_off(self):
        batch = [f"request{n}" for n in range(10)]
        kept, received = self.serve("75s", 1, [batch])
        self.assertEqual(received, sorted(batch))
        self.assertLess(len(set(kept)), len(kept), kept)
        each, received = self.serve("75s", 0, [batch])
        self.assertEqual(received, sorted(batch))
        self.assertEqual(len(set(each)), 10, each)


if __name__ == "__main__":
    envoytest.main(verbosity=2)
