#!/usr/bin/env python3
"""Throughput and added latency of the live event relay ("/api/sse").

Run: python3 bench/relay/bench_relay.py [path/to/quillfen-toolbox]
(default build/quillfen-toolbox; the stand-in server comes from
tests/standin/standin.py). It starts the stand-in and the Toolbox in headless
mode, logged in through the environment, and measures:

- throughput: 100 000 small events pushed to the stand-in, read by one client
  straight from the stand-in's stream, then by one client through the relay
  (separate runs); events per second from the first push to the last event
  read;
- added latency: a direct reader and a relay reader open at the same time,
  2 000 events pushed one at a time; for each event the time it reached the
  relay reader minus the time it reached the direct reader (p50, p99).

Both readers are the same small HTTP/1.1 client on raw sockets (chunked
bodies decoded), waiting in one select() loop. An event's arrival time is the
kernel's receive time stamp (SO_TIMESTAMPNS) of the read that completed it,
so neither the loop's own delays nor the order in which it serves the two
sockets shift the latencies.
"""
import json
import os
import re
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import BenchError, binary_from_args, start_toolbox, stop  # noqa: E402
from bench_table import Row, Target, run_script  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EVENTS = 100_000
BATCH = 5_000
LATENCY_EVENTS = 2_000
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux; Python names it only on some builds


def http(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30) as r:
        return r.read()


class StreamReader:
    """One GET of an event stream on a raw socket; counts "data: " frames and
    notes when each "seq" arrived."""

    def __init__(self, port, target, headers):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1:%d" % port] + headers
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.raw = b""
        self.body = b""
        self.head_done = False
        self.chunk_left = 0
        self.skip = 0
        self.count = 0
        self.last_at = 0.0
        self.arrivals = {}
        self.closed = False

    def fileno(self):
        return self.sock.fileno()

    def on_readable(self, now, note_seq):
        data, ancillary, _, _ = self.sock.recvmsg(1 << 20, socket.CMSG_SPACE(16))
        received = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                received = sec + nsec / 1e9
        if not data:
            self.closed = True
            return
        self.raw += data
        if not self.head_done:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            head, self.raw = self.raw[:end], self.raw[end + 4:]
            if not head.startswith(b"HTTP/1.1 200"):
                raise BenchError("stream refused: %r" % head[:200])
            self.head_done = True
        self._dechunk()
        end = self.body.rfind(b"\n\n")
        if end < 0:
            return
        frames, self.body = self.body[:end], self.body[end + 2:]
        n = frames.count(b"data: ")
        if n:
            self.count += n
            self.last_at = now
            if note_seq:
                for m in re.finditer(rb'"seq":(\d+)', frames):
                    self.arrivals.setdefault(int(m.group(1)), received)

    def _dechunk(self):
        raw, pos, parts = self.raw, 0, [self.body]
        while True:
            if self.skip:  # the CR LF after a chunk's data
                n = min(self.skip, len(raw) - pos)
                pos += n
                self.skip -= n
                if self.skip:
                    break
            if self.chunk_left == 0:
                eol = raw.find(b"\r\n", pos)
                if eol < 0:
                    break
                size = int(raw[pos:eol].split(b";")[0] or b"0", 16)
                pos = eol + 2
                if size == 0:
                    self.closed = True
                    break
                self.chunk_left = size
            take = min(self.chunk_left, len(raw) - pos)
            if take == 0:
                break
            parts.append(raw[pos:pos + take])
            pos += take
            self.chunk_left -= take
            if self.chunk_left == 0:
                self.skip = 2
        self.raw = raw[pos:]
        self.body = b"".join(parts)

    def close(self):
        self.sock.close()


def pump(readers, until, timeout, note_seq=False):
    deadline = time.perf_counter() + timeout
    while not until():
        left = deadline - time.perf_counter()
        if left <= 0:
            raise BenchError("timed out; frames read: %s" % [r.count for r in readers])
        ready, _, _ = select.select(readers, [], [], min(left, 0.5))
        now = time.perf_counter()
        for r in ready:
            r.on_readable(now, note_seq)
            if r.closed:
                raise BenchError("a stream ended early")


class Setup:
    def __init__(self, binary):
        self.standin = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests/standin/standin.py"), "--host", "127.0.0.1",
             "--port", "0", "--quiet"], stdout=subprocess.PIPE, text=True)
        line = self.standin.stdout.readline()
        m = re.match(r"LISTEN (\S+):(\d+)", line)
        if not m:
            stop(self.standin)
            raise BenchError("stand-in did not start: %r" % line)
        self.sport = int(m.group(2))
        self.sbase = "http://127.0.0.1:%d" % self.sport
        self.home = tempfile.mkdtemp(prefix="qf-bench-relay-")
        try:
            self.toolbox, self.pbase, self.key = start_toolbox(binary, self.home, QUILLFEN_SERVER_URL=self.sbase,
                                                               QUILLFEN_USER="demo", QUILLFEN_PASS="demo")
        except BaseException:
            stop(self.standin)
            raise
        self.pport = int(self.pbase.rsplit(":", 1)[1])
        try:
            check = json.loads(http("GET", self.pbase + "/api/check", headers={"X-Tray-Api-Key": self.key}))
            if not check.get("authenticated"):
                raise BenchError("the Toolbox is not logged in: %s" % check)
            login = json.loads(http("POST", self.sbase + "/api/login",
                                    json.dumps({"username": "demo", "password": "demo"}).encode(),
                                    {"Content-Type": "application/json"}))
            self.token = login["token"]
        except BaseException:
            self.close()
            raise

    def control(self, action, args=None):
        body = None if args is None else json.dumps(args).encode()
        return json.loads(http("POST" if body else "GET", self.sbase + "/__control/" + action, body,
                               {"Content-Type": "application/json"}))

    def wait_streams(self, n):
        for _ in range(1000):
            if self.control("streams")["open"] == n:
                return
            time.sleep(0.005)
        raise BenchError("the stand-in never had %d streams open" % n)

    def direct(self):
        return StreamReader(self.sport, "/api/events/stream",
                            ["Authorization: Bearer " + self.token, "Accept: text/event-stream"])

    def relayed(self):
        return StreamReader(self.pport, "/api/sse?token=" + self.key, [])

    def close(self):
        stop(self.toolbox)
        stop(self.standin)
        shutil.rmtree(self.home, ignore_errors=True)


def throughput(setup, reader):
    pump([reader], lambda: reader.head_done, 10)
    setup.wait_streams(1)
    batches = []
    for start in range(0, EVENTS, BATCH):
        batches.append("".join('data: {"seq":%d,"action":"UPLOAD"}\n\n' % i for i in range(start, start + BATCH)))

    def push_all():
        for raw in batches:
            setup.control("push", {"raw": raw})

    t0 = time.perf_counter()
    pusher = threading.Thread(target=push_all)
    pusher.start()
    pump([reader], lambda: reader.count >= EVENTS, 120)
    pusher.join()
    reader.close()
    setup.wait_streams(0)
    return EVENTS / (reader.last_at - t0)


def latency(setup):
    direct, relayed = setup.direct(), setup.relayed()
    pump([direct, relayed], lambda: direct.head_done and relayed.head_done, 10)
    setup.wait_streams(2)
    done = threading.Event()

    def push_one_by_one():
        for i in range(LATENCY_EVENTS):
            setup.control("push", {"raw": 'data: {"seq":%d,"action":"LOGIN"}\n\n' % i})
            time.sleep(0.001)
        done.set()

    pusher = threading.Thread(target=push_one_by_one)
    pusher.start()
    pump([direct, relayed], lambda: done.is_set() and direct.count >= LATENCY_EVENTS
         and relayed.count >= LATENCY_EVENTS, 120, note_seq=True)
    pusher.join()
    direct.close()
    relayed.close()
    if any(t is None for r in (direct, relayed) for t in r.arrivals.values()):
        raise BenchError("the kernel gave no receive time stamps (SO_TIMESTAMPNS)")
    added = sorted((relayed.arrivals[i] - direct.arrivals[i]) * 1000 for i in range(LATENCY_EVENTS))
    return statistics.median(added), added[int(len(added) * 0.99) - 1]


PLAN = [
    Row("relay.rate", f"relay events/s ({EVENTS:,} events, one subscription)", "{:,.0f} /s",
        reference="direct", target=Target(">=", 50_000, text=">= 50,000 /s")),
    Row("relay.p50", f"relay added latency p50 ({LATENCY_EVENTS:,} events)", "{:.3f} ms",
        target=Target("<=", 1, text="<= 1 ms")),
    # The target is on the median; the tail is reported for what it shows.
    Row("relay.p99", f"relay added latency p99 ({LATENCY_EVENTS:,} events)", "{:.3f} ms"),
]


REFERENCES = {
    "direct": "the same reader on the stand-in server's own event stream (/api/events/stream), "
              "the same 100,000 events",
}


def measure(args, results):
    binary = binary_from_args(args)
    sys.setswitchinterval(0.0005)  # the pusher thread must not hold up the reader's time stamps
    # The kernel turns receive time stamps on for everyone when a first socket
    # asks and off again, each a moment later, when the last one closes; one
    # socket asking for the whole run keeps them on between the readers.
    keeper = socket.socket()
    keeper.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    time.sleep(0.5)
    setup = Setup(binary)
    try:
        direct_rate = throughput(setup, setup.direct())
        relay_rate = throughput(setup, setup.relayed())
        results.record("relay.rate", relay_rate, direct_rate)
        p50, p99 = latency(setup)
        results.record("relay.p50", p50)
        results.record("relay.p99", p99)
    finally:
        setup.close()
        keeper.close()


if __name__ == "__main__":
    run_script(PLAN, measure, REFERENCES)
