#!/usr/bin/python3
"""A stand-in Quillfen server for tests, benchmarks and trying the Toolbox.

    python3 tests/standin/standin.py --port 8080

It speaks the part of the server's HTTP interface the Toolbox uses (login,
session status, audit log, live event stream, uploads by PUT) and a control
API under /__control/ through which tests bend its answers. The first line on
standard output is "LISTEN host:port".
"""

import argparse
import os
import shutil
import signal
import socket
import socketserver
import sys
import tempfile
import threading
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

from standin_handler import Handler  # noqa: E402
from standin_state import State  # noqa: E402

DEFAULT_USER = "demo"
DEFAULT_PASSWORD = "demo"


class StandInServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, state, quiet):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.state = state
        self.quiet = quiet
        self.stopping = threading.Event()
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # Clients hanging up mid-answer is everyday business for a test
        # server; anything else is a fault of the stand-in and is printed
        # (the C++ StandIn fails the test when it sees a traceback).
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def server_bind(self):
        # The stock bind looks the host name up, which can stall without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def parse_args(argv):
    p = argparse.ArgumentParser(description="Stand-in Quillfen server on loopback.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--data", help="root folder of the share (default: a fresh temporary folder)")
    p.add_argument("--user", default=DEFAULT_USER)
    p.add_argument("--password", default=DEFAULT_PASSWORD)
    p.add_argument("--quiet", action="store_true", help="no request log on standard error")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    own_data = args.data is None
    data_dir = tempfile.mkdtemp(prefix="quillfen-standin-") if own_data else os.path.abspath(args.data)
    os.makedirs(data_dir, exist_ok=True)

    server = StandInServer((args.host, args.port), State(args.user, args.password, data_dir), args.quiet)
    host = "[%s]" % args.host if ":" in args.host else args.host
    port = server.server_address[1]
    print("LISTEN %s:%d" % (host, port), flush=True)
    # Only the built-in demo password is shown; one given on the command line
    # is the caller's own and stays off the screen.
    shown = args.password if args.password == DEFAULT_PASSWORD else "(--password ile verilen)"
    print("Quillfen stand-in: http://%s:%d/  kullanıcı: %s  şifre: %s  veri: %s"
          % (host, port, args.user, shown, data_dir), flush=True)
    print("QUILLFEN_SERVER_URL=http://%s:%d" % (host, port), flush=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()
        if own_data:
            shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
