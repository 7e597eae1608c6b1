"""Launcher: a SOAP 1.1 service (spyne) on the standard library's threaded WSGI server.

usage: /usr/bin/python3 soap_peer.py DIR

Serves, at every path, the service of namespace "urn:envoy:test" with three operations:
  Echo(text)  -> text             a normal answer: 200, text/xml; charset=utf-8
  Fail(text)  -> a SOAP fault      500, text/xml, faultcode Client.Refused, faultstring text
  Slow(ms)    -> "done" after ms   a slow peer
Listens on 127.0.0.1 on an ephemeral port, prints "READY <port>", runs until SIGTERM. Every
request body is also appended to DIR/requests.log. Answers are HTTP/1.0 and close the
connection.
"""

import logging
import pathlib
import signal
import socketserver
import sys
import threading
import time
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from spyne import Application, Fault, Integer, ServiceBase, Unicode, rpc
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication


class EnvoyTestService(ServiceBase):
    @rpc(Unicode, _returns=Unicode)
    def Echo(ctx, text):
        return text

    @rpc(Unicode, _returns=Unicode)
    def Fail(ctx, text):
        raise Fault(faultcode="Client.Refused", faultstring=text or "refused")

    @rpc(Integer, _returns=Unicode)
    def Slow(ctx, ms):
        time.sleep((ms or 0) / 1000.0)
        return "done"


class ThreadingWsgiServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    directory = pathlib.Path(sys.argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    logging.basicConfig(level=logging.CRITICAL)
    logging.getLogger("spyne").setLevel(logging.CRITICAL)
    application = Application([EnvoyTestService], tns="urn:envoy:test",
                              in_protocol=Soap11(validator="lxml"), out_protocol=Soap11())
    wsgi = WsgiApplication(application)
    log = directory / "requests.log"
    lock = threading.Lock()

    def logged(environ, start_response):
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length) if length > 0 else b""
        with lock, open(log, "ab") as f:
            f.write(body + b"\n")
        import io
        environ["wsgi.input"] = io.BytesIO(body)
        return wsgi(environ, start_response)

    server = make_server("127.0.0.1", 0, logged, server_class=ThreadingWsgiServer,
                         handler_class=QuietHandler)
    port = server.server_address[1]
    stop = threading.Event()

    def on_signal(*_):
        stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print(f"READY {port}", flush=True)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
