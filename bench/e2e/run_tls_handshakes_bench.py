"""TLS handshakes per 100 requests with TLS on both sides: SOAP over HTTPS through nginx, the
replies over SMTP with STARTTLS, before (SmtpRepliesPerConversation 1, SoapKeepAlive 0: a
conversation and a connection per request) and after (the defaults).

usage: /usr/bin/python3 run_tls_handshakes_bench.py [PER_MAILBOX]
       (ENVOY_STAGE: installed programs; PER_MAILBOX default 300)

The servers are those of the test tls_handshake_e2e_tests: real Dovecot mailboxes, the SOAP
service behind nginx (Debian's package, a certificate of the test CA trusted through
TlsCaFile) and aiosmtpd offering STARTTLS with the same certificate. Every request is mailed
before envoyd starts. The SMTP server notes each completed STARTTLS; nginx's access log gives
each request's client connection and whether its TLS session was resumed. Counts, not times:
the SMTP server is a Python one, far slower than envoyd, and the rates of run_keepalive_bench.py
and run_bare_bench.py are the ones to quote. Scenarios: 1 mailbox and 10 mailboxes, each with
its own SOAP URL and SMTP server entry but one nginx and one SMTP server for all.
"""

import os
import sys

import run_e2e_bench  # noqa: F401  (puts tests/session on the path)
from test_tls_handshakes import count_handshakes

SHAPES = [("before (1 reply per conversation, SoapKeepAlive 0)",
           {"SmtpRepliesPerConversation": 1, "SoapKeepAlive": 0}),
          ("after (the defaults)", {})]


def main():
    per_mailbox = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    if not os.access("/usr/sbin/nginx", os.X_OK):
        sys.exit("nginx is not installed (Debian's package nginx)")
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'scenario':<22}{'shape':<52}{'replies':>8}{'STARTTLS':>10}{'per 100':>9}"
          f"{'HTTPS full':>12}{'resumed':>9}{'per 100':>9}")
    for name, count in [("1 mailbox", 1), ("10 mailboxes", 10)]:
        mailboxes = [f"box{i:02d}" for i in range(count)]
        total = count * per_mailbox
        for shape, settings in SHAPES:
            replies, starttls, full, resumed = count_handshakes(mailboxes, per_mailbox, settings,
                                                                timeout=600)
            print(f"{name + ' x ' + str(per_mailbox):<22}{shape:<52}{replies:>8}{starttls:>10}"
                  f"{100 * starttls / total:>9.2f}{full:>12}{resumed:>9}"
                  f"{100 * (full + resumed) / total:>9.2f}", flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
