"""A POP3 proxy on loopback in front of a real POP3 server, for tests that must act at an exact
point of a conversation.

It passes every byte on unchanged and tells the test what has passed: "RETR 2 answered" once
the whole answer to RETR 2 (through its end line) has reached the client, "DELE 2 answered"
likewise. A command named in `hold` is not passed on: the proxy records "held DELE 2" and
keeps it back for as long as the connection lasts, so that the test can act while the client
waits for the answer (the server has then seen nothing of it). A command named in `refuse` is
answered "-ERR" by the proxy itself ("refused UIDL"): so a server that offers UIDL can play one
that does not. `refusal` is that answer, whole (another one plays other quirks).

    proxy = Pop3Proxy(dovecot_port)
    proxy.hold = {"QUIT"}
    ... client connects to proxy.port ...
    proxy.wait_for("held QUIT")
"""

import socket
import threading
import time


class Pop3Proxy:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.hold = set()
        self.refuse = set()
        self.refusal = b"-ERR not offered\r\n"
        self._events = []
        self._cond = threading.Condition()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    # ---- what the test sees ----
    def events(self):
        with self._cond:
            return list(self._events)

    def wait_for(self, event, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while event not in self._events:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def reset(self, hold=(), refuse=()):
        with self._cond:
            self._events.clear()
            self.hold = set(hold)
            self.refuse = set(refuse)

    def close(self):
        self._closed = True
        self._listener.close()

    # ---- the proxy ----
    def _record(self, event):
        with self._cond:
            self._events.append(event)
            self._cond.notify_all()

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            commands = []  # commands passed on and not yet answered, oldest first
            threading.Thread(target=self._from_client, args=(client, server, commands),
                             daemon=True).start()
            threading.Thread(target=self._from_server, args=(server, client, commands),
                             daemon=True).start()

    def _from_client(self, client, server, commands):
        buffer = b""
        held = False
        while True:
            try:
                data = client.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            if held:
                continue
            buffer += data
            while b"\r\n" in buffer:
                line, buffer = buffer.split(b"\r\n", 1)
                command = line.decode("latin-1")
                if command in self.hold:
                    held = True
                    self._record("held " + command)
                    break
                if command in self.refuse:
                    # Nothing is in flight: the client waits for this answer.
                    client.sendall(self.refusal)
                    self._record("refused " + command)
                    continue
                commands.append(command)
                server.sendall(line + b"\r\n")
        for s in (server, client):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _from_server(self, server, client, commands):
        buffer = b""
        greeted = False
        while True:
            try:
                data = server.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            buffer += data
            while True:
                end = buffer.find(b"\r\n")
                if end < 0:
                    break
                command = commands[0] if greeted and commands else ""
                if command.startswith("RETR") and buffer.startswith(b"+OK"):
                    stop = buffer.find(b"\r\n.\r\n", end - 2)
                    if stop < 0:
                        break
                    end = stop + 3
                answer, buffer = buffer[:end + 2], buffer[end + 2:]
                try:
                    client.sendall(answer)
                except OSError:
                    return
                if not greeted:
                    greeted = True
                    continue
                if commands:
                    commands.pop(0)
                if command:
                    self._record(command + " answered")
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
