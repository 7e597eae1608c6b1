"""Launcher: an SMTP server (aiosmtpd) that keeps every message exactly as received.

usage: /usr/bin/python3 smtp_peer.py DIR [--reject=ADDRESS]... [--starttls=CERT:KEY | --tls=CERT:KEY]
                                         [--host=ADDRESS] [--port=PORT] [--auth=USER:PASSWORD]
                                         [--token=TOKEN] [--introspect=URL]
                                         [--mechanisms=NAME,...] [--defer-auth=N]

--starttls offers STARTTLS (RFC 3207) with the given certificate; --tls speaks TLS from the first
byte (implicit TLS); without either the server offers no STARTTLS. --host listens on another
local address than 127.0.0.1 (::1 for the IPv6 tests); --port on a given port instead of an
ephemeral one (a server that comes up where a test had none).

Listens on 127.0.0.1 on an ephemeral port, prints "READY <port>", and runs until SIGTERM. Each
accepted message becomes DIR/messages/NNNN.eml, the DATA content exactly as received (dot-
stuffing undone, CR LF kept, nothing added), and NNNN.env, the MAIL FROM address and then each
RCPT TO address on lines of their own; both are written under a temporary name and renamed, the
.env first, so a reader that sees an .eml also finds its .env; NNNN.peer, written before them,
holds the client's address. RCPT TO an ADDRESS given with
--reject is answered "550 5.1.1 <ADDRESS>: Recipient address rejected".

--auth requires SMTP AUTH (RFC 4954) before MAIL FROM: PLAIN and LOGIN with USER and PASSWORD,
and, with --token, XOAUTH2 and OAUTHBEARER for USER with the bearer TOKEN (a wrong one gets the
error challenge, then "535 5.7.8"). --introspect (an http:// URL, with the endpoint's user and
password in it) accepts instead any token that RFC 7662 introspection there finds active for
the user named in the mechanism's message. --mechanisms offers only the named ones.
--defer-auth answers the first N AUTH commands "454 4.7.0 Temporary authentication failure".
Over a plain connection AUTH is offered (the tests run on loopback); with --starttls only after
STARTTLS. A message taken after AUTH also gets NNNN.auth: the mechanism and the user, on one
line. Every connection accepted appends the line "connected" to DIR/connections.log, and every
STARTTLS whose TLS handshake completed the line "starttls", so a test can tell that a client did
not even connect, and count the TLS handshakes.
"""

import asyncio
import base64
import binascii
import urllib.parse
import urllib.request
import ssl
import itertools
import json
import logging
import os
import pathlib
import signal
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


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
        if session.authenticated and session.auth_data:
            mechanism, login = session.auth_data
            write_atomically(base.with_suffix(".auth"), f"{mechanism} {login}\n".encode())
        write_atomically(base.with_suffix(".peer"), f"{session.peer[0]}\n".encode())
        write_atomically(base.with_suffix(".env"), envelope_text.encode())
        write_atomically(base.with_suffix(".eml"), envelope.original_content)
        return "250 OK: queued"


class SigningInHandler(KeepingHandler):
    """KeepingHandler that also checks SMTP AUTH (--auth, --token, --introspect, --defer-auth)."""

    def __init__(self, folder, reject, user, password, token, defer, introspect=None):
        super().__init__(folder, reject)
        self.user = user.encode()
        self.password = password.encode()
        self.token = token
        self.defer = defer
        self.introspect = introspect

    async def handle_AUTH(self, server, session, envelope, args):
        if self.defer > 0:
            self.defer -= 1
            return "454 4.7.0 Temporary authentication failure"
        return MISSING

    def authenticate(self, server, session, envelope, mechanism, data):
        if isinstance(data, LoginPassword) and data.login == self.user and \
                data.password == self.password:
            return AuthResult(success=True, auth_data=(mechanism, data.login.decode()))
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        # "user=USER^Aauth=Bearer TOKEN^A^A"
        fields = {}
        for part in (await self.message(server, args)).split("\x01"):
            name, _, value = part.partition("=")
            fields.setdefault(name, value)
        return await self.check_token(server, "XOAUTH2", fields.get("user"), fields.get("auth"))

    async def auth_OAUTHBEARER(self, server, args):
        # "n,a=USER,^Ahost=...^Aport=...^Aauth=Bearer TOKEN^A^A" (RFC 7628)
        header, _, rest = (await self.message(server, args)).partition("\x01")
        user = None
        for part in header.split(","):
            if part.startswith("a="):
                user = part[2:].replace("=2C", ",").replace("=3D", "=")
        fields = {}
        for part in rest.split("\x01"):
            name, _, value = part.partition("=")
            fields.setdefault(name, value)
        return await self.check_token(server, "OAUTHBEARER", user, fields.get("auth"))

    @staticmethod
    async def message(server, args):
        """The client's first message: on the AUTH line, or after an empty challenge."""
        if len(args) == 2:
            blob = args[1].encode()
            try:
                return base64.b64decode(blob, validate=True).decode()
            except (binascii.Error, UnicodeDecodeError):
                return ""
        blob = await server.challenge_auth("", encode_to_b64=False)
        return "" if blob is MISSING else blob.decode(errors="replace")

    def introspected_user(self, token):
        """The user RFC 7662 introspection finds the token active for, or None."""
        url = urllib.parse.urlsplit(self.introspect)
        credentials = base64.b64encode(
            f"{urllib.parse.unquote(url.username)}:{urllib.parse.unquote(url.password)}".encode())
        plain_url = urllib.parse.urlunsplit(
            (url.scheme, f"{url.hostname}:{url.port}", url.path, url.query, ""))
        request = urllib.request.Request(
            plain_url, data=urllib.parse.urlencode({"token": token}).encode(), method="POST",
            headers={"Authorization": "Basic " + credentials.decode()})
        with urllib.request.urlopen(request, timeout=10) as response:
            answer = json.loads(response.read())
        return answer.get("username") if answer.get("active") else None

    async def check_token(self, server, mechanism, user, auth):
        token = auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else None
        good = False
        if token is not None and user == self.user.decode():
            if self.introspect is not None:
                loop = asyncio.get_running_loop()
                good = await loop.run_in_executor(None, self.introspected_user, token) == user
            else:
                good = token == self.token
        if good:
            return AuthResult(success=True, auth_data=(mechanism, user))
        # The error challenge; the client's acknowledgement asks for the final reply.
        error = json.dumps({"status": "401", "schemes": "bearer", "scope": "smtp"})
        if await server.challenge_auth(error) is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and token not accepted")


class CountingSMTP(SMTP):
    """SMTP that notes every accepted connection, and every completed STARTTLS, in a file."""

    connections_log = None

    def connection_made(self, transport):
        # After STARTTLS the TLS layer calls this again once its handshake has completed.
        upgraded = self._original_transport is not None
        with open(self.connections_log, "a") as log:
            log.write("starttls\n" if upgraded else "connected\n")
        super().connection_made(transport)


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
    CountingSMTP.connections_log = directory / "connections.log"
    signing_in = "--auth" in options
    if signing_in:
        user, _, password = options["--auth"].partition(":")
        handler = SigningInHandler(folder, reject, user, password, options.get("--token"),
                                   int(options.get("--defer-auth", "0")),
                                   options.get("--introspect"))
        tokens = "--token" in options or "--introspect" in options
        offered = {"PLAIN", "LOGIN"} | ({"XOAUTH2", "OAUTHBEARER"} if tokens else set())
        if "--mechanisms" in options:
            offered &= set(options["--mechanisms"].split(","))
        excluded = {"PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"} - offered
        # A SASL response line may hold 12288 octets (RFC 4954, 4); an access token's is longer
        # than aiosmtpd's usual line limit.
        CountingSMTP.line_length_limit = 12288 + 2
        auth_options = dict(authenticator=handler.authenticate, auth_required=True,
                            auth_require_tls=starttls_context is not None,
                            auth_exclude_mechanism=excluded)
    else:
        handler = KeepingHandler(folder, reject)
        auth_options = {}

    # The tests sign in over plain loopback connections on purpose.
    warnings.filterwarnings("ignore", "Requiring AUTH while not requiring TLS")
    # A client that rejects the certificate is an expected outcome of the TLS tests.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: CountingSMTP(handler, decode_data=False, hostname="peer.test", ident="envoy test peer",
                     tls_context=starttls_context, **auth_options),
        host=host, port=int(options.get("--port", 0)), ssl=implicit_context))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print(f"READY {port}", flush=True)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
