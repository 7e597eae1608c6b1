"""Scripted peers that misbehave as no real server will on purpose: they stall, trickle, send
without end or close early, at a chosen point of the conversation. For the tests that check
that one bad peer costs one mailbox, never the gateway.

    peer = ScriptedPeer(pop3_script(retr=stall))
    ... point an entry at 127.0.0.1:peer.port ...
    peer.wait_for("RETR 1")
    peer.commands()          # every command line the client sent, in order
    peer.close()

Each connection runs on a thread of its own; a behaviour ends when the client closes.
"""

import socket
import threading
import time


class ScriptedPeer:
    def __init__(self, script):
        self._script = script
        self._commands = []
        self._cond = threading.Condition()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self.connections = 0
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def commands(self):
        with self._cond:
            return list(self._commands)

    def wait_for(self, command, timeout=30):
        """True once a command line starting with `command` has come."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(c.startswith(command) for c in self._commands):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def close(self):
        self._closed = True
        self._listener.close()

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        link = Link(conn, self)
        try:
            self._script(link)
        except OSError:
            pass
        finally:
            conn.close()

    def _record(self, line):
        with self._cond:
            self._commands.append(line)
            self._cond.notify_all()


class Link:
    """One connection as a script sees it."""

    def __init__(self, conn, peer):
        self.conn = conn
        self._peer = peer
        self._buffer = b""

    def read_line(self, timeout=30):
        """The next line without CR LF, recorded as a command; None once the client has gone."""
        self.conn.settimeout(timeout)
        while b"\r\n" not in self._buffer:
            try:
                data = self.conn.recv(65536)
            except (socket.timeout, OSError):
                return None
            if not data:
                return None
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\r\n", 1)
        text = line.decode("latin-1")
        self._peer._record(text)
        return text

    def read_until(self, marker, timeout=30):
        self.conn.settimeout(timeout)
        while marker not in self._buffer:
            data = self.conn.recv(65536)
            if not data:
                return None
            self._buffer += data
        head, self._buffer = self._buffer.split(marker, 1)
        return head

    def send(self, data):
        self.conn.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def gone(self):
        """True once the client has closed or reset the connection."""
        self.conn.settimeout(0)
        try:
            data = self.conn.recv(65536, socket.MSG_PEEK)
            return data == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def hold(self):
        """Says nothing more until the client goes."""
        while not self.gone():
            time.sleep(0.01)


# ---- what a peer does at its chosen point ----
def stall(link):
    link.send("+OK\r\nSubject: slow\r\n")
    link.hold()


def send_one_byte_at_a_time(link, text, pause):
    """Sends `text` a byte every `pause` seconds, until the other side has gone."""
    for i in range(len(text)):
        if link.gone():
            return
        link.send(text[i:i + 1])
        time.sleep(pause)


def trickle(link, pause=0.5):
    link.send("+OK\r\n")
    send_one_byte_at_a_time(link, b"Subject: trickled one byte at a time\r\n" * 1000, pause)


def endless_lines(link):
    link.send("+OK\r\n")
    chunk = (b"X-Pad: " + b"p" * 90 + b"\r\n") * 1000
    while True:
        link.send(chunk)


def endless_line(link):
    link.send("+OK\r\nSubject: one endless line\r\n")
    chunk = b"q" * 65536
    while True:
        link.send(chunk)


def close_early(link):
    link.send("+OK\r\nSubject: cut\r\n")
    link.conn.shutdown(socket.SHUT_RDWR)


def pop3_script(retr, size=2000):
    """A POP3 server with one message of `size` octets whose RETR (or TOP) answer is `retr`."""
    def script(link):
        link.send("+OK scripted POP3 ready\r\n")
        while True:
            line = link.read_line()
            if line is None:
                return
            verb = line.split(" ", 1)[0].upper()
            if verb in ("USER", "PASS", "NOOP", "RSET"):
                link.send("+OK\r\n")
            elif verb == "STAT":
                link.send(f"+OK 1 {size}\r\n")
            elif verb == "LIST":
                link.send(f"+OK\r\n1 {size}\r\n.\r\n")
            elif verb == "UIDL":
                link.send("+OK\r\n1 scripted-1\r\n.\r\n")
            elif verb in ("RETR", "TOP"):
                retr(link)
                return
            elif verb == "DELE":
                link.send("+OK\r\n")
            elif verb == "QUIT":
                link.send("+OK\r\n")
                return
            else:
                link.send("-ERR\r\n")
    return script


def http_silent(link):
    """Takes the request and never answers."""
    link.read_until(b"\r\n\r\n")
    link.hold()


def http_trickle(link, pause=0.5):
    link.read_until(b"\r\n\r\n")
    send_one_byte_at_a_time(
        link, b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + b"<x/>" * 10000, pause)


def smtp_silent_after_data(link):
    """An SMTP server that takes everything up to the end of DATA, then never answers."""
    link.send("220 scripted ESMTP\r\n")
    while True:
        line = link.read_line()
        if line is None:
            return
        verb = line.split(" ", 1)[0].upper()
        if verb == "DATA":
            link.send("354 go ahead\r\n")
            link.read_until(b"\r\n.\r\n")
            link.hold()
            return
        link.send("250 ok\r\n")
