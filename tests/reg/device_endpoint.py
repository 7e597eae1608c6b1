"""Launcher: a scripted OAuth 2.0 authorization server for the device authorization grant.

usage: /usr/bin/python3 device_endpoint.py DIR SCENARIO [--tls=CERT:KEY]

POST /device answers a device authorization (device code DEVICE_CODE, user code USER_CODE,
interval 1 s, lifetime 60 s); POST /token answers the polls by SCENARIO, one answer per poll,
the last one repeated:
  granted     authorization_pending, slow_down, then a token with REFRESH_TOKEN
  at-once     the token with REFRESH_TOKEN at the first poll
  expired     authorization_pending, then expired_token
  denied      access_denied
  no-refresh  a token without a refresh token
  leaky       invalid_grant, its description quoting the device code, the client secret and
              the Authorization header
  leaky-cut   invalid_grant, its description the client secret after 150 characters, across
              the point where envoyreg cuts it
Every request is appended to DIR/requests.log as one JSON line: the time (monotonic seconds),
the path, the Content-Type, the client of an HTTP Basic Authorization header ("id:secret",
form-decoded) and the form fields. Listens on 127.0.0.1 on an ephemeral port,
prints "READY <port>", runs until SIGTERM. Answers are HTTP/1.0 and close the connection.
--tls serves HTTPS with the given certificate.
"""

import base64
import http.server
import json
import pathlib
import signal
import ssl
import sys
import threading
import time
import urllib.parse

DEVICE_CODE = "device-s3cret-code"
USER_CODE = "WDJB-MJHT"
ACCESS_TOKEN = "access-s3cret-token"
REFRESH_TOKEN = "refresh-s3cret-token"

PENDING = (400, {"error": "authorization_pending"})
SLOW_DOWN = (400, {"error": "slow_down", "error_description": "polling too fast"})
EXPIRED = (400, {"error": "expired_token", "error_description": "The device code has expired."})
DENIED = (400, {"error": "access_denied", "error_description": "The user said no."})
TOKEN = (200, {"access_token": ACCESS_TOKEN, "token_type": "Bearer", "expires_in": 3600,
               "refresh_token": REFRESH_TOKEN, "scope": "mail offline_access"})
NO_REFRESH = (200, {"access_token": ACCESS_TOKEN, "token_type": "Bearer", "expires_in": 3600})

LEAKY = (400, {"error": "invalid_grant",
               "error_description": "no such code: {code} for {secret} ({authorization})"})
LEAKY_CUT = (400, {"error": "invalid_grant", "error_description": "." * 150 + "{secret}"})

SCENARIOS = {
    "granted": [PENDING, SLOW_DOWN, TOKEN],
    "at-once": [TOKEN],
    "expired": [PENDING, EXPIRED],
    "denied": [DENIED],
    "no-refresh": [NO_REFRESH],
    "leaky": [LEAKY],
    "leaky-cut": [LEAKY_CUT],
}


def main():
    directory = pathlib.Path(sys.argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    answers = list(SCENARIOS[sys.argv[2]])
    tls = next((a[len("--tls="):] for a in sys.argv[3:] if a.startswith("--tls=")), None)
    log = open(directory / "requests.log", "a", buffering=1)
    lock = threading.Lock()
    polls = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("latin-1")
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            basic = self.headers.get("Authorization", "")
            client = ""
            if basic.startswith("Basic "):
                user, _, secret = base64.b64decode(basic[6:]).decode("latin-1").partition(":")
                client = urllib.parse.unquote_plus(user) + ":" + urllib.parse.unquote_plus(secret)
            with lock:
                log.write(json.dumps({"time": time.monotonic(), "path": self.path,
                                      "content_type": self.headers.get("Content-Type", ""),
                                      "client": client, "form": form}) + "\n")
                if self.path == "/device":
                    status, answer = 200, {
                        "device_code": DEVICE_CODE, "user_code": USER_CODE,
                        "verification_uri": "https://login.example/device",
                        "verification_uri_complete":
                            "https://login.example/device?user_code=" + USER_CODE,
                        "expires_in": 60, "interval": 1}
                elif self.path == "/token":
                    status, answer = answers[min(polls[0], len(answers) - 1)]
                    polls[0] += 1
                    if "error_description" in answer:
                        answer = dict(answer, error_description=answer["error_description"].format(
                            code=form.get("device_code", ""),
                            secret=client.partition(":")[2],
                            authorization="Authorization: " + basic))
                else:
                    status, answer = 404, {"error": "not_found"}
            data = json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls:
        cert, key = tls.split(":")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
