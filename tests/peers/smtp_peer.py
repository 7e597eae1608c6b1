"""Launcher: an SMTP server (aiosmtpd) that keeps every message exactly as received.

usage: /usr/bin/python3 smtp_peer.py DIR [--reject=ADDRESS]...

Listens on 127.0.0.1 on an ephemeral port, prints "READY <port>", and runs until SIGTERM. Each
accepted message becomes DIR/messages/NNNN.eml, the DATA content exactly as received (dot-
stuffing undone, CR LF kept, nothing added), and NNNN.env, the MAIL FROM address and then each
RCPT TO address on lines of their own; both are written under a temporary name and renamed, the
.env first, so a reader that sees an .eml also finds its .env. RCPT TO an ADDRESS given with
--reject is answered "550 5.1.1 <ADDRESS>: Recipient address rejected".
"""

import asyncio
import itertools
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
    reject = {a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--reject=")}
    folder = directory / "messages"
    folder.mkdir(parents=True, exist_ok=True)
    handler = KeepingHandler(folder, reject)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, decode_data=False, hostname="peer.test", ident="envoy test peer"),
        host="127.0.0.1", port=0))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print(f"READY {port}", flush=True)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
