#!/usr/bin/env python3
"""Start-up, idle memory and idle wake-ups of the Toolbox in headless mode.

Run: python3 bench/startup/bench_startup.py [path/to/quillfen-toolbox]

- start-up: median over 20 starts of the time from exec ("serve", no
  automatic login) until the panel listener accepts a connection, probed
  every 0.5 ms;
- resident memory (VmRSS) one second after a start;
- wake-ups per second while idle: voluntary plus involuntary context
  switches of every thread, from /proc/<pid>/task/*/status, over 10 s.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import (BenchError, Row, Target, binary_from_args, free_port, rss_mib,  # noqa: E402
                          run_script, stop, toolbox_env, wakeups_per_second, WAKEUP_SECONDS)

STARTS = 20

PLAN = [
    Row("startup.exec_to_listen", f"headless start-up: exec → panel accepting (median of {STARTS})",
        "{:.1f} ms", target=Target("<=", 20, text="<= 20 ms")),
    Row("startup.idle_rss", "headless idle resident memory", "{:.1f} MiB",
        target=Target("<=", 10, text="<= 10 MiB")),
    Row("startup.idle_wakeups", f"headless idle wake-ups/s ({WAKEUP_SECONDS:.0f} s, /proc switches)",
        "{:.1f} /s", target=Target("<=", 0, text="0")),
]


def start(binary, home, port):
    """Starts the Toolbox; returns it and the seconds until it accepted."""
    env = toolbox_env(home, port)
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = t0 + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, time.perf_counter() - t0
        except OSError:
            if p.poll() is not None:
                raise BenchError(f"the Toolbox ended during start-up (status {p.returncode})")
            if time.perf_counter() > deadline:
                stop(p)
                raise BenchError("the Toolbox did not listen within 10 s")
            time.sleep(0.0005)


def measure(args, results):
    binary = binary_from_args(args)
    home = tempfile.mkdtemp(prefix="qf-bench-startup-")
    try:
        measure_in(binary, home, results)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure_in(binary, home, results):
    times = []
    for _ in range(STARTS):
        p, took = start(binary, home, free_port())
        times.append(took)
        stop(p)
    results.record("startup.exec_to_listen", statistics.median(times) * 1000)

    p, _ = start(binary, home, free_port())
    try:
        time.sleep(1.0)
        results.record("startup.idle_rss", rss_mib(p.pid))
        results.record("startup.idle_wakeups", wakeups_per_second([p.pid])[0])
    finally:
        stop(p)


if __name__ == "__main__":
    run_script(PLAN, measure)
