"""TLS handshakes with TLS on both sides: SOAP over HTTPS through nginx, replies over SMTP with
STARTTLS (aiosmtpd), real Dovecot mailboxes. Counted, not timed: the SMTP peer notes each
completed STARTTLS in its connections.log, nginx's access log gives each request's client
connection and whether its TLS session was resumed.

- with the defaults (SmtpRepliesPerConversation 100, SoapKeepAlive 1), a batch of N requests
  mailed before envoyd starts makes at most ceil(N/100) STARTTLS handshakes and one SOAP
  connection per server;
- with SmtpRepliesPerConversation 1 and SoapKeepAlive 0 (the old shape), one of each per
  request.
"""

import math
import os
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

    def https_port(self):
        with open(os.path.join(self.directory, "ports")) as ports:
            return int(dict(line.split() for line in ports)["https"])


def count_handshakes(mailboxes, per_mailbox, settings, timeout=120):
    """Runs envoyd over `per_mailbox` requests in each of `mailboxes`, all mailed before it
    starts, with the product values `settings`; returns (replies, STARTTLS handshakes, SOAP
    TLS handshakes: full, SOAP TLS handshakes: resumed)."""
    with gateway.Gateway() as gw:
        gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
        certs = tempfile.mkdtemp(prefix="envoy-handshake-certs-")
        try:
            test_ca.make_all(certs)
            pair = f"{certs}/good.pem:{certs}/good.key"
            peer_dir = os.path.join(gw.root.path, "peers")
            gw.smtp = peers.SmtpPeer(os.path.join(peer_dir, "smtp"), starttls=pair).start()
            nginx = NginxPeer(os.path.join(peer_dir, "nginx"), f"--certs={certs}").start()
            try:
                https = nginx.https_port()
                gw.install(polling_interval=1, tls_ca_file=f"{certs}/ca.pem")
                for name, value in settings.items():
                    gw.envoyreg("set", gateway.PRODUCT_KEY, name, "dword", str(value))
                for m in mailboxes:
                    gw.add_entry(m, m, soap_url=f"https://localhost:{https}/soap",
                                 smtp_host="smtp+starttls://127.0.0.1", smtp_port=gw.smtp.port,
                                 log=False)
                    for n in range(per_mailbox):
                        gw.mail(m, request(f"{m}-{n}@client.example", echo(f"{m} {n}")))
                total = len(mailboxes) * per_mailbox
                with gw.run(syslog=False):
                    gw.wait_for_replies(total, timeout=timeout)
                replies = len(gw.replies())
                log = os.path.join(peer_dir, "nginx", "nginx", "logs", "access.log")
                served = []
                ceiling = time.monotonic() + 30
                while len(served) < replies and time.monotonic() < ceiling:
                    if os.path.exists(log):
                        with open(log) as lines:
                            served = [line.split() for line in lines
                                      if line.startswith(f"{https} ")]
                    time.sleep(0.05)
                with open(os.path.join(peer_dir, "smtp", "connections.log")) as lines:
                    starttls = sum(1 for line in lines if line.strip() == "starttls")
            finally:
                nginx.stop()
                gw.smtp.stop()
        finally:
            shutil.rmtree(certs, True)
    resumed_by_connection = {}
    for words in served:
        resumed_by_connection.setdefault(words[1], words[3] == "r")
    resumed = sum(resumed_by_connection.values())
    return replies, starttls, len(resumed_by_connection) - resumed, resumed


@unittest.skipIf(SKIP, SKIP)
class TlsHandshakesTest(unittest.TestCase):
    def test_a_batch_shares_its_handshakes_with_the_defaults(self):
        requests = 200
        replies, starttls, full, resumed = count_handshakes(["tls-box"], requests, {})
        self.assertEqual(replies, requests)
        self.assertGreaterEqual(starttls, 1)
        self.assertLessEqual(starttls, math.ceil(requests / 100), "STARTTLS handshakes")
        self.assertLessEqual(full + resumed, 1, f"SOAP: {full} full, {resumed} resumed")

    def test_the_old_shape_has_a_handshake_per_request(self):
        requests = 20
        replies, starttls, full, resumed = count_handshakes(
            ["tls-box"], requests, {"SmtpRepliesPerConversation": 1, "SoapKeepAlive": 0})
        self.assertEqual(replies, requests)
        self.assertEqual(starttls, requests, "STARTTLS handshakes")
        self.assertEqual(full + resumed, requests, f"SOAP: {full} full, {resumed} resumed")


if __name__ == "__main__":
    envoytest.main(verbosity=2)
