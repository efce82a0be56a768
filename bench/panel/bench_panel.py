#!/usr/bin/env python3
"""How quickly the panel answers while event streams and an upload run,
requests per second and p99 latency against nginx serving the same bytes as
static files (for information), and the Toolbox's memory under load.

Run: python3 bench/panel/bench_panel.py [path/to/quillfen-toolbox] [--seconds N] [--rounds N]

The Toolbox runs headless with no session. Its answers to GET "/" (the page)
and GET "/api/native-drop" with the key (a guarded JSON route that needs no
server) are saved and put in an nginx root under the same paths, so both
servers send the same bodies. wrk (2 threads, 32 keep-alive connections,
--latency for the p99) loads each route on each server in turn, --rounds
times (default 2) of --seconds each (default 6); the best round of each
counts, the same for both. Every answer must be a 2xx.

A new connection for every request: GET "/" with "Connection: close" on
one connection at a time (wrk opens the next when the server has closed the
last), so each figure is what one fresh connection costs a client from
connect to close, the server's check of who is at the other end included.

Responsiveness: a client of its own (a separate process) asks for GET "/"
and GET "/api/check" (which asks the stand-in server,
tests/standin/standin.py) in turn, one request every 2 ms on two kept-alive
connections, for 10 s while 1 GiB form uploads to "/api/upload" (sent from
memory, then put to the stand-in) follow one another and 8 event streams
through "/api/sse" carry 1 000 events/s in all (125 pushed each second, each
to all 8); p99 of each route, beside the same client's p99 for 5 s with
nothing else running (the Toolbox logged in to the stand-in the same way).

Memory: the Toolbox's resident size right after its first 1 000 requests
(wrk stopped by a small Lua script) and again after at least 100 000, when
every run above has ended.
"""
import http.client
import json
import os
import re
import select
import shutil
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import (BenchError, bench_workspace, binary_from_args, rss_mib, start_nginx,  # noqa: E402
                          start_toolbox)
from bench_table import Row, Target, run_script  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "relay"))
from bench_relay import Setup, pump  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTIONS = 32
THREADS = 2
LONG_RUN = 100_000
ROUTES = [("root", "/", 'GET "/"'), ("json", "/api/native-drop", 'GET "/api/native-drop" (key)')]

BUSY_ROUTES = [("root", "/", 'GET "/"'), ("check", "/api/check", 'GET "/api/check"')]
STREAMS = 8
EVENTS_PER_SECOND = 1000
UPLOAD_BYTES = 1 << 30
SAMPLE_EVERY = 0.002
BUSY_SECONDS = 10

PLAN = []
for _key, _path, _label in BUSY_ROUTES:
    PLAN += [
        Row(f"panel.busy_{_key}_p99", f"panel {_label} p99 while {STREAMS} streams and a 1 GiB upload run",
            "{:.2f} ms", reference="idle", target=Target("<=", 2.0, text="<= 2 ms")),
        Row(f"panel.busy_{_key}_ratio", f"  the same against idle", "{:.2f}×",
            target=Target("<=", 3.0, text="<= 3× idle")),
    ]
for _key, _path, _label in ROUTES:
    PLAN += [
        Row(f"panel.{_key}_rps", f"panel {_label}: requests/s, {CONNECTIONS} conns", "{:,.0f} req/s",
            reference="nginx"),
        Row(f"panel.{_key}_p99", f"panel {_label}: p99 latency under that load", "{:.2f} ms",
            reference="nginx"),
    ]
PLAN.append(Row("panel.new_conn_us", 'panel GET "/" on a new connection each: time per connection', "{:.0f} µs",
                reference="nginx", target=Target("<=", 2.0, on="ratio", text="<= 2× nginx")))
PLAN.append(Row("panel.rss_after_long_run", f"panel resident memory after {LONG_RUN:,}+ requests",
                "{:.1f} MiB", reference="after 1 000", target=Target("<=", 1.05, on="ratio",
                                                                       text="flat (<= 1.05×)")))

REFERENCES = {
    "idle": "the same client asking the same routes of the same Toolbox with no stream or upload running",
    "nginx": "nginx (worker_processes auto, access log off) serving the panel's own answers as static "
             "files at the same paths, loaded by the same wrk run the same way",
    "after 1 000": "the Toolbox's own resident memory right after its first 1 000 requests",
}

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_wrk(text):
    """Requests, requests/s and p99 in ms from wrk --latency output; fails
    on answers other than 2xx/3xx and on lost connections."""
    done = re.search(r"^\s*(\d+) requests in ([\d.]+)(\w+)", text, re.M)
    rate = re.search(r"^Requests/sec:\s*([\d.]+)", text, re.M)
    p99 = re.search(r"^\s*99(?:\.000)?%\s+([\d.]+)(us|ms|s|m)\b", text, re.M)
    if not (done and rate and p99):
        raise BenchError("wrk printed no figures: " + text.strip()[-300:])
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    if bad:
        raise BenchError(f"{bad.group(1)} answers were not 2xx/3xx")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if errors and sum(int(n) for n in errors.groups()) > 0:
        raise BenchError("wrk lost connections: " + errors.group(0))
    return {"requests": int(done.group(1)), "rps": float(rate.group(1)),
            "p99_ms": float(p99.group(1)) * UNITS[p99.group(2)]}


def wrk(url, seconds, headers=(), script=None, script_args=(), threads=THREADS, connections=CONNECTIONS):
    if not shutil.which("wrk"):
        raise BenchError("wrk is not installed (Debian package wrk)")
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
           "--timeout", "5s"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    if script_args:
        cmd += ["--"] + list(script_args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    if r.returncode != 0:
        raise BenchError(f"wrk failed ({r.returncode}): {r.stderr.strip()[-300:]}")
    return parse_wrk(r.stdout)


def fetch(url, headers):
    req = urllib.request.Request(url, headers=headers)
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=10) as r:
        return r.headers.get("Content-Type"), r.read()


def static_copy(root, panel, key):
    """Writes the panel's answers under root, at the paths nginx serves them."""
    types = {}
    for _, path, _ in ROUTES:
        content_type, body = fetch(panel + path, {"X-Tray-Api-Key": key})
        name = os.path.join(root, "index.html" if path == "/" else path.lstrip("/"))
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(body)
        types[path] = content_type
    return types


def nginx_server(root, types):
    json_type = types["/api/native-drop"].split(";")[0]
    return f"""    root {root};
    charset utf-8;
    location = / {{ default_type text/html; try_files /index.html =404; }}
    location = /api/native-drop {{ default_type {json_type}; }}"""


def p99(samples):
    samples = sorted(samples)
    return samples[max(0, int(len(samples) * 0.99) - 1)]


def sample_routes(base, key, until):
    """p99 (ms) of each busy route, asked in turn every SAMPLE_EVERY s until
    until() says stop (and at least 200 times each)."""
    conns = {path: http.client.HTTPConnection(base.split("//")[1], timeout=10) for _, path, _ in BUSY_ROUTES}
    taken = {path: [] for _, path, _ in BUSY_ROUTES}
    i = 0
    while not until() or min(len(v) for v in taken.values()) < 200:
        path = BUSY_ROUTES[i % len(BUSY_ROUTES)][1]
        i += 1
        t0 = time.perf_counter()
        conns[path].request("GET", path, headers={"X-Tray-Api-Key": key})
        r = conns[path].getresponse()
        r.read()
        taken[path].append((time.perf_counter() - t0) * 1000)
        if r.status != 200:
            raise BenchError(f"{path} answered {r.status}")
        time.sleep(max(0.0, SAMPLE_EVERY - (time.perf_counter() - t0)))
    for c in conns.values():
        c.close()
    return {path: p99(v) for path, v in taken.items()}


class Sampler:
    """sample_routes in a process of its own, so that the load's threads
    here never hold up its clock; stopped by a line on its standard input."""

    def __init__(self, base, key):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sample", base, key],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def finish(self):
        out, _ = self.proc.communicate("stop\n", timeout=60)
        if self.proc.returncode != 0:
            raise BenchError("the sampling client failed")
        return json.loads(out)


def sample_until_told(base, key):
    def told():
        return bool(select.select([sys.stdin], [], [], 0)[0])
    print(json.dumps(sample_routes(base, key, told)))


def upload_form(base, key):
    """POSTs a form holding one file of UPLOAD_BYTES zeros, sent from memory."""
    boundary = "qfbenchboundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    chunk = bytes(1 << 20)

    def body():
        yield head
        for _ in range(UPLOAD_BYTES // len(chunk)):
            yield chunk
        yield tail

    conn = http.client.HTTPConnection(base.split("//")[1], timeout=600)
    conn.request("POST", "/api/upload", body(), headers={
        "X-Tray-Api-Key": key, "Content-Type": f"multipart/form-data; boundary={boundary}",
        "Content-Length": str(len(head) + UPLOAD_BYTES + len(tail))})
    r = conn.getresponse()
    answer = r.read()
    conn.close()
    if r.status != 200:
        raise BenchError(f"the upload answered {r.status}: {answer[:200]!r}")


def responsiveness(binary, results):
    setup = Setup(binary)
    try:
        sampler = Sampler(setup.pbase, setup.key)
        time.sleep(5)
        idle = sampler.finish()
        readers = [setup.relayed() for _ in range(STREAMS)]
        pump(readers, lambda: all(r.head_done for r in readers), 10)
        setup.wait_streams(STREAMS)
        stop = threading.Event()
        failures = []

        def guarded(fn):
            def run():
                try:
                    fn()
                except BaseException as e:  # reported once the run is over
                    failures.append(e)
                    stop.set()
            return threading.Thread(target=run)

        def read_streams():
            pump(readers, stop.is_set, 900)

        def push_events():
            seq, every = 0, STREAMS / EVENTS_PER_SECOND
            next_at = time.perf_counter()
            while not stop.is_set():
                setup.control("push", {"raw": 'data: {"seq":%d,"action":"UPLOAD"}\n\n' % seq})
                seq += 1
                next_at += every
                time.sleep(max(0.0, next_at - time.perf_counter()))

        def upload():
            while not stop.is_set():
                upload_form(setup.pbase, setup.key)

        threads = [guarded(read_streams), guarded(push_events), guarded(upload)]
        for t in threads:
            t.start()
        time.sleep(0.5)  # the streams carry events and the upload is under way
        sampler = Sampler(setup.pbase, setup.key)
        stop.wait(BUSY_SECONDS)
        busy = sampler.finish()
        stop.set()
        for t in threads:
            t.join()
        for r in readers:
            r.close()
        if failures:
            raise BenchError(f"the load failed: {failures[0]}")
        delivered = sum(r.count for r in readers)
        print(f"responsiveness: {delivered:,} events relayed during the run", file=sys.stderr)
        for name, path, _ in BUSY_ROUTES:
            results.record(f"panel.busy_{name}_p99", busy[path], idle[path])
            results.record(f"panel.busy_{name}_ratio", busy[path] / idle[path])
    finally:
        setup.close()


def measure(args, results):
    seconds, rounds = 6, 2
    for flag in ("--seconds", "--rounds"):
        if flag in args:
            i = args.index(flag)
            value = int(args[i + 1])
            del args[i:i + 2]
            seconds, rounds = (value, rounds) if flag == "--seconds" else (seconds, value)
    binary = binary_from_args(args)
    responsiveness(binary, results)
    with bench_workspace("qf-bench-panel-") as (work, procs):
        home, root = os.path.join(work, "home"), os.path.join(work, "root")
        os.makedirs(home)
        os.makedirs(root)
        toolbox, panel, key = start_toolbox(binary, home, os.path.join(work, "toolbox.log"))
        procs.append(toolbox)
        nginx, nginx_port = start_nginx(os.path.join(work, "nginx"), nginx_server(root, static_copy(root, panel, key)))
        procs.append(nginx)
        bases = {"ours": panel, "nginx": f"http://127.0.0.1:{nginx_port}"}
        for _, path, _ in ROUTES:
            a, b = fetch(panel + path, {"X-Tray-Api-Key": key})[1], fetch(bases["nginx"] + path, {})[1]
            if a != b:
                raise BenchError(f"nginx does not serve the panel's bytes for {path}")

        served = wrk(panel + "/", 30, script=os.path.join(HERE, "stop_after.lua"), script_args=["1000"],
                     threads=1)["requests"]
        time.sleep(0.5)
        rss_first = rss_mib(toolbox.pid)

        best = {}
        for r in range(rounds):
            print(f"round {r + 1} of {rounds} ...", file=sys.stderr)
            for name, path, _ in ROUTES:
                for who, base in bases.items():
                    got = wrk(base + path, seconds, headers=[f"X-Tray-Api-Key: {key}"])
                    if who == "ours":
                        served += got["requests"]
                    b = best.setdefault((name, who), {"rps": 0.0, "p99_ms": float("inf")})
                    b["rps"] = max(b["rps"], got["rps"])
                    b["p99_ms"] = min(b["p99_ms"], got["p99_ms"])
        new_conn = {}
        for r in range(rounds):
            for who, base in bases.items():
                got = wrk(base + "/", seconds, headers=["Connection: close"], threads=1, connections=1)
                if who == "ours":
                    served += got["requests"]
                new_conn[who] = min(new_conn.get(who, float("inf")), 1e6 / got["rps"])
        results.record("panel.new_conn_us", new_conn["ours"], new_conn["nginx"])
        for name, _, _ in ROUTES:
            results.record(f"panel.{name}_rps", best[(name, "ours")]["rps"], best[(name, "nginx")]["rps"])
            results.record(f"panel.{name}_p99", best[(name, "ours")]["p99_ms"], best[(name, "nginx")]["p99_ms"])

        while served < LONG_RUN:
            served += wrk(panel + "/", seconds)["requests"]
        time.sleep(0.5)
        print(f"the Toolbox served {served:,} requests", file=sys.stderr)
        results.record("panel.rss_after_long_run", rss_mib(toolbox.pid), rss_first)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--sample"]:
        sample_until_told(sys.argv[2], sys.argv[3])
    else:
        run_script(PLAN, measure, REFERENCES)
