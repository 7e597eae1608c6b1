"""Launcher: an SMTP server (aiosmtpd) that keeps every message exactly as received.

usage: /usr/bin/python3 smtp_peer.py DIR [--reject=ADDRESS]... [--starttls=CERT:KEY | --tls=CERT:KEY]
                                         [--host=ADDRESS] [--port=PORT]

--starttls offers STARTTLS (RFC 3207) with the given certificate; --tls speaks TLS from the first
byte (implicit TLS); without either the server offers no STARTTLS. --host listens on another
local address than 127.0.0.1 (::1 for the IPv6 tests); --port on a given port instead of an
ephemeral one (a server that comes up where a test had none).

Listens on 127.0.0.1 on an ephemeral port, prints "READY <port>", and runs until SIGTERM. Each
accepted message becomes DIR/messages/NNNN.eml, the DATA content exactly as received (dot-
stuffing undone, CR LF kept, nothing added), and NNNN.env, the MAIL FROM address and then each
RCPT TO address on lines of their own; both are written under a temporary name and renamed, the
.env first, so a reader that sees an .eml also finds its .env. RCPT TO an ADDRESS given with
--reject is answered "550 5.1.1 <ADDRESS>: Recipient address rejected".
"""

import asyncio
import ssl
import itertools
import logging
import os
import pathlib
import signal
import sys

from aiosmtpd.smtp import SMTP


class KeepingHandler:
    def __init__(self, folder, reject):
        self.folder = folder
        self.reject = reject
        self.numbers = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject:
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        number = next(self.numbers)
        base = self.folder / f"{number:04d}"
        envelope_text = "\n".join([envelope.mail_from or "", *envelope.rcpt_tos]) + "\n"
        write_atomically(base.with_suffix(".env"), envelope_text.encode())
        write_atomically(base.with_suffix(".eml"), envelope.original_content)
        return "250 OK: queued"


def write_atomically(path, data):
    temporary = path.with_name("." + path.name + ".tmp")
    temporary.write_bytes(data)
    os.rename(temporary, path)


def main():
    directory = pathlib.Path(sys.argv[1])
    options = {}
    reject = set()
    for a in sys.argv[2:]:
        name, _, value = a.partition("=")
        if name == "--reject":
            reject.add(value)
        else:
            options[name] = value
    context = None
    for name in ("--starttls", "--tls"):
        if name in options:
            cert, key = options[name].split(":", 1)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
    starttls_context = context if "--starttls" in options else None
    implicit_context = context if "--tls" in options else None
    host = options.get("--host", "127.0.0.1")
    folder = directory / "messages"
    folder.mkdir(parents=True, exist_ok=True)
    handler = KeepingHandler(folder, reject)

    # A client that rejects the certificate is an expected outcome of the TLS tests.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, decode_data=False, hostname="peer.test", ident="envoy test peer",
                     tls_context=starttls_context),
        host=host, port=int(options.get("--port", 0)), ssl=implicit_context))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print(f"READY {port}", flush=True)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
