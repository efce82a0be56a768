"""Low-level pieces of the stand-in's HTTP handling: request bodies read in
pieces (Content-Length or chunked, optionally slowly) and watching a socket
for the client going away."""

import socket
import time

READ_CHUNK = 64 * 1024


class BodyError(Exception):
    """The request body was malformed or the client stopped sending it."""


class Pace:
    """Reads a body at a fixed rate, so a client's upload progress can be seen."""

    def __init__(self, bytes_per_sec):
        self.rate = bytes_per_sec
        self.start = time.monotonic()
        self.done = 0

    def chunk_size(self):
        return max(1, min(READ_CHUNK, self.rate // 20))

    def after(self, n):
        self.done += n
        lag = self.start + self.done / self.rate - time.monotonic()
        if lag > 0:
            time.sleep(lag)


def body_chunks(rfile, headers, pace=None, limit=None):
    """Yields the request body piece by piece, never holding it whole; with
    a limit, no piece reaches past that many bytes of the body (the caller
    stops there)."""
    if "chunked" in headers.get("Transfer-Encoding", "").lower():
        yield from _chunked(rfile, pace)
        return
    length = headers.get("Content-Length")
    if length is None:
        return
    length = length.strip()
    if not length.isdigit():
        raise BodyError("bad Content-Length")
    n = int(length)
    yield from _exactly(rfile, n if limit is None else min(n, limit), pace)


def _chunked(rfile, pace):
    while True:
        line = rfile.readline(1024)
        if not line.endswith(b"\n"):
            raise BodyError("bad chunk header")
        try:
            size = int(line.split(b";")[0].strip(), 16)
        except ValueError:
            raise BodyError("bad chunk size") from None
        if size == 0:
            _skip_trailers(rfile)
            return
        yield from _exactly(rfile, size, pace)
        if rfile.readline(3) not in (b"\r\n", b"\n"):
            raise BodyError("missing line end after chunk")


def _skip_trailers(rfile):
    for _ in range(100):
        line = rfile.readline(8192)
        if not line:
            raise BodyError("body ended in trailers")
        if line in (b"\r\n", b"\n"):
            return
    raise BodyError("too many trailers")


def _exactly(rfile, n, pace):
    while n > 0:
        want = min(n, pace.chunk_size() if pace else READ_CHUNK)
        data = rfile.read(want)
        if not data:
            raise BodyError("body ended early")
        n -= len(data)
        if pace:
            pace.after(len(data))
        yield data


def drain_or_closed(sock):
    """Discards whatever the client sent; True when it has closed or failed."""
    try:
        data = sock.recv(READ_CHUNK, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except OSError:
        return True
    return data == b""
