"""The tests' OAuth 2.0 authorisation server, and Dovecot validating its tokens.

oauth2-mock-server (from the npm registry, installed on first use into ENVOY_BUILD_DIR/npm,
with npm's cache beside it) signs the tokens: real RS256 JWTs. It checks nothing, so a front on
127.0.0.1 does what a real authorisation server checks around it:

- /token (RFC 6749): the client's credentials (HTTP Basic, or client_id in the body for a client
  without a secret) against its table of clients, each issued for one mailbox user;
  invalid_client (401) otherwise. The client-credentials grant, and the refresh-token grant
  with the client's current refresh token only: each use rotates it (the new one comes back, the
  old one is refused from then on as invalid_grant). The checked grant goes on to the mock
  server, which signs a token for the client's user with the front's lifetime.
- /introspect (RFC 7662), for Dovecot: the endpoint's own credentials (Basic), then
  {"active": true, "username": USER} for a token it issued that has not expired (nor been
  expired by the test), {"active": false} for anything else.

    with AuthServer({"envoy-alice": ("s3cret", "alice")}) as auth:
        dovecot = OAuthDovecotPeer(directory, ["alice"], auth.introspection_url()).start()

Run by /usr/bin/python3.
"""

import base64
import fcntl
import http.server
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("ENVOY_SOURCE_DIR", HERE.parent.parent))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "peers"))
import peers  # noqa: E402

NPM_PACKAGE = "oauth2-mock-server@8"
INTROSPECTION_USER = "dovecot"
INTROSPECTION_SECRET = "introspect-s3cret"


def npm_prefix():
    build = os.environ.get("ENVOY_BUILD_DIR") or str(SOURCE_DIR / "build")
    return pathlib.Path(build) / "npm" / "oauth2-mock-server"


def install_mock_server():
    """The npm prefix that holds oauth2-mock-server, installing it first when needed; or None and
    the reason it cannot be had (to skip with). Tests that run side by side share the prefix:
    one installs under a lock while the others wait, and the prefix counts as installed only
    once npm has finished (its stamp file), never while its modules are still being written."""
    prefix = npm_prefix()
    stamp = prefix / "installed"
    if stamp.exists():
        return prefix, None
    if shutil.which("npm") is None or shutil.which("node") is None:
        return None, "oauth2-mock-server needs node and npm (Debian packages nodejs, npm)"
    prefix.mkdir(parents=True, exist_ok=True)
    with open(prefix.parent / "oauth2-mock-server.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.exists():
            return prefix, None
        try:
            result = subprocess.run(
                ["npm", "install", "--prefix", str(prefix), "--cache", str(prefix.parent / "cache"),
                 "--no-audit", "--no-fund", "--loglevel=error", NPM_PACKAGE],
                capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return None, ("the npm registry did not answer within 180 s "
                          "(npm install oauth2-mock-server)")
        if result.returncode != 0:
            last = (result.stderr.strip().splitlines() or ["no output"])[-1]
            return None, f"the npm registry cannot be reached (npm install oauth2-mock-server: {last})"
        stamp.write_text(NPM_PACKAGE + "\n")
    return prefix, None


class AuthServer:
    """The front and the mock server. `clients`: client id -> (secret or None, user). With
    `tls` (CERT, KEY), the token endpoint is also served over HTTPS (token_url(https=True)).
    The clients in `echoing` are refused (invalid_client) by an endpoint that quotes what it was
    sent in its error_description: the Authorization header and the client secret."""

    def __init__(self, clients, lifetime=3600, tls=None, echoing=()):
        self.clients = dict(clients)
        self.echoing = set(echoing)
        self.tls = tls
        self.https = None
        self.lifetime = lifetime
        self.lock = threading.Lock()
        self.issued = {}           # access token -> (user, expires at), guarded by lock
        self.refresh = {}          # client id -> its current refresh token
        self.grants = []           # (client id, grant type, outcome) of every /token request
        self.introspections = []   # (user or None, active)
        self.on_introspect = None  # called with the user of each valid token before answering
        self.mock = None
        self.httpd = None
        self.thread = None

    # ---- the test's side ----
    def start(self):
        prefix, reason = install_mock_server()
        if prefix is None:
            raise RuntimeError(reason)
        self.mock = subprocess.Popen(["node", str(HERE / "mock_issuer.mjs"), str(prefix)],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.mock.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError("mock_issuer.mjs did not become ready")
            chunk = os.read(self.mock.stdout.fileno(), 1)
            if not chunk:
                self.stop()
                raise RuntimeError("mock_issuer.mjs ended before it was ready")
            line += chunk
        self.mock_port = int(line.split()[1])
        front = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                form = urllib.parse.parse_qs(self.rfile.read(length).decode("latin-1"))
                fields = {name: values[0] for name, values in form.items()}
                if self.path.split("?")[0] in ("/token", "/oauth2/v2.0/token"):
                    status, answer = front._token(self.headers.get("Authorization", ""), fields)
                elif self.path.split("?")[0] == "/introspect":
                    status, answer = front._introspect(self.headers.get("Authorization", ""),
                                                       fields)
                else:
                    status, answer = 404, {"error": "not_found"}
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        if self.tls:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            self.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
            self.https_port = self.https.server_address[1]
            threading.Thread(target=self.https.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.https is not None:
            self.https.shutdown()
            self.https.server_close()
            self.https = None
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None
        if self.mock is not None:
            if self.mock.poll() is None:
                self.mock.terminate()
                try:
                    self.mock.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.mock.kill()
                    self.mock.wait()
            self.mock.stdout.close()
            self.mock = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def token_url(self, https=False):
        if https:
            return f"https://localhost:{self.https_port}/oauth2/v2.0/token"
        return f"http://127.0.0.1:{self.port}/token"

    def introspection_url(self):
        return (f"http://{INTROSPECTION_USER}:{INTROSPECTION_SECRET}@127.0.0.1:{self.port}"
                "/introspect")

    def set_refresh_token(self, client_id, token):
        with self.lock:
            self.refresh[client_id] = token

    def refresh_token(self, client_id):
        with self.lock:
            return self.refresh.get(client_id)

    def expire_all(self):
        """Every token issued so far expires now (its holder does not know)."""
        with self.lock:
            self.issued = {token: (user, 0) for token, (user, _) in self.issued.items()}

    def token_requests(self, client_id=None):
        with self.lock:
            return [g for g in self.grants if client_id is None or g[0] == client_id]

    def logins(self, user):
        """Introspections that found a valid token of `user`."""
        with self.lock:
            return sum(1 for u, active in self.introspections if u == user and active)

    # ---- the front ----
    def _client(self, authorization, fields):
        """(client id, its entry) when the client authenticated; None otherwise."""
        if authorization.startswith("Basic "):
            try:
                pair = base64.b64decode(authorization[6:], validate=True).decode()
            except ValueError:
                return None, None
            client_id, _, secret = pair.partition(":")
            client_id = urllib.parse.unquote_plus(client_id)
            secret = urllib.parse.unquote_plus(secret)
        else:
            client_id, secret = fields.get("client_id", ""), fields.get("client_secret")
        entry = self.clients.get(client_id)
        if entry is None or (entry[0] is not None and secret != entry[0]):
            return client_id, None
        return client_id, entry

    def _token(self, authorization, fields):
        client_id, entry = self._client(authorization, fields)
        grant = fields.get("grant_type", "")
        if client_id in self.echoing:
            with self.lock:
                self.grants.append((client_id, grant, "echoed"))
            secret = (entry or (None,))[0] or ""
            return 401, {"error": "invalid_client",
                         "error_description": f"you sent Authorization: {authorization} with "
                                              f"the secret {secret}"}
        if entry is None:
            with self.lock:
                self.grants.append((client_id, grant, "invalid_client"))
            return 401, {"error": "invalid_client",
                         "error_description": "Client authentication failed"}
        user = entry[1]
        forward = {"grant_type": grant, "envoy_user": user, "envoy_lifetime": str(self.lifetime)}
        if fields.get("scope"):
            forward["scope"] = fields["scope"]
        if grant == "refresh_token":
            with self.lock:
                current = self.refresh.get(client_id)
                if current is None or fields.get("refresh_token") != current:
                    self.grants.append((client_id, grant, "invalid_grant"))
                    return 400, {"error": "invalid_grant",
                                 "error_description": "The refresh token is not valid"}
            forward["refresh_token"] = fields["refresh_token"]
        elif grant != "client_credentials":
            with self.lock:
                self.grants.append((client_id, grant, "unsupported_grant_type"))
            return 400, {"error": "unsupported_grant_type"}
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.mock_port}/token",
            data=urllib.parse.urlencode(forward).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            answer = json.loads(response.read())
        answer.pop("id_token", None)
        with self.lock:
            self.issued[answer["access_token"]] = (user, time.time() + self.lifetime)
            if grant == "refresh_token":
                self.refresh[client_id] = answer["refresh_token"]  # the old one is retired
            else:
                answer.pop("refresh_token", None)
            self.grants.append((client_id, grant, "ok"))
        return 200, answer

    def _introspect(self, authorization, fields):
        expected = base64.b64encode(
            f"{INTROSPECTION_USER}:{INTROSPECTION_SECRET}".encode()).decode()
        if authorization != "Basic " + expected:
            return 401, {"error": "invalid_client"}
        with self.lock:
            user, expires = self.issued.get(fields.get("token", ""), (None, 0))
            active = user is not None and time.time() < expires
            self.introspections.append((user, active))
        if not active:
            return 200, {"active": False}
        if self.on_introspect is not None:
            self.on_introspect(user)
        return 200, {"active": True, "username": user, "token_type": "Bearer"}


class OAuthDovecotPeer(peers.DovecotPeer):
    """Dovecot (POP3 and IMAP) whose passdb is its oauth2 driver, introspecting at
    `introspection_url`; `mechanisms`: what it offers ("xoauth2,oauthbearer")."""

    def __init__(self, directory, users, introspection_url, mechanisms="xoauth2,oauthbearer"):
        super().__init__(directory, {user: "unused" for user in users}, imap=True)
        self.arguments += [f"--oauth2={introspection_url}", f"--mechanisms={mechanisms}"]

    def log(self):
        try:
            return (self.directory / "dovecot.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""
