#!/usr/bin/env python3
"""Requests per second and p99 latency of the panel server against nginx
serving the same bytes as static files, and the Toolbox's memory under load.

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

Memory: the Toolbox's resident size right after its first 1 000 requests
(wrk stopped by a small Lua script) and again after at least 100 000, when
every run above has ended.
"""
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import (BenchError, bench_workspace, binary_from_args, rss_mib, start_nginx,  # noqa: E402
                          start_toolbox)
from bench_table import Row, Target, run_script  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTIONS = 32
THREADS = 2
LONG_RUN = 100_000
ROUTES = [("root", "/", 'GET "/"'), ("json", "/api/native-drop", 'GET "/api/native-drop" (key)')]

PLAN = []
for _key, _path, _label in ROUTES:
    PLAN += [
        Row(f"panel.{_key}_rps", f"panel {_label}: requests/s, {CONNECTIONS} conns", "{:,.0f} req/s",
            reference="nginx", target=Target(">=", 0.5, on="ratio", text=">= 0.5× nginx")),
        Row(f"panel.{_key}_p99", f"panel {_label}: p99 latency", "{:.2f} ms",
            reference="nginx", target=Target("<=", 2.0, on="ratio", text="<= 2× nginx")),
    ]
PLAN.append(Row("panel.new_conn_us", 'panel GET "/" on a new connection each: time per connection', "{:.0f} µs",
                reference="nginx", target=Target("<=", 2.0, on="ratio", text="<= 2× nginx")))
PLAN.append(Row("panel.rss_after_long_run", f"panel resident memory after {LONG_RUN:,}+ requests",
                "{:.1f} MiB", reference="after 1 000", target=Target("<=", 1.05, on="ratio",
                                                                       text="flat (<= 1.05×)")))

REFERENCES = {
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


def measure(args, results):
    seconds, rounds = 6, 2
    for flag in ("--seconds", "--rounds"):
        if flag in args:
            i = args.index(flag)
            value = int(args[i + 1])
            del args[i:i + 2]
            seconds, rounds = (value, rounds) if flag == "--seconds" else (seconds, value)
    binary = binary_from_args(args)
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
    run_script(PLAN, measure, REFERENCES)
