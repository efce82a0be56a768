#!/usr/bin/env python3
"""Start-up, idle memory and idle wake-ups of the Toolbox in headless mode.

Run: python3 bench/startup/bench_startup.py [path/to/quillfen-toolbox]

- start-up: median over 20 starts of the time from exec ("serve", no
  automatic login) until the panel listener accepts a connection, probed
  every 0.5 ms; nginx is started and probed the same way in turn, as the
  reference;
- first answer: in the same starts, the time from exec until the answer to
  a "GET /" sent at once after that has been read whole (the page, for the
  Toolbox; nginx's empty 204), which is what a browser opened on the panel
  waits for;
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
from bench_common import (BenchError, binary_from_args, free_port, nginx_conf, rss_mib, stop,  # noqa: E402
                          toolbox_env, wakeups_per_second, WAKEUP_SECONDS)
from bench_table import Row, Target, run_script  # noqa: E402

STARTS = 20

PLAN = [
    Row("startup.exec_to_listen", f"headless start-up: exec → panel accepting (median of {STARTS})",
        "{:.1f} ms", reference="nginx (start)", target=Target("<=", 20, text="<= 20 ms")),
    Row("startup.exec_to_answer", f"headless start-up: exec → first page read (median of {STARTS})",
        "{:.1f} ms", reference="nginx (start)"),
    Row("startup.idle_rss", "headless idle resident memory", "{:.1f} MiB",
        target=Target("<=", 10, text="<= 10 MiB")),
    Row("startup.idle_wakeups", f"headless idle wake-ups/s ({WAKEUP_SECONDS:.0f} s, /proc switches)",
        "{:.1f} /s", target=Target("<=", 0, text="0")),
]

REFERENCES = {
    "nginx (start)": "nginx (one process, no master) started the same way and probed the same way, "
                     "taking turns with the Toolbox: the floor for a small native server on this machine now",
}


def first_answer(port):
    """Sends "GET /" and reads the answer until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    if not answer.startswith(b"HTTP/1.1 2"):
        raise BenchError(f"the first answer was not a success: {answer[:60]!r}")


def start(argv, env, port):
    """Starts argv; returns the process, the seconds until 127.0.0.1:port
    accepted, and the seconds until the answer to a first request was read."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = t0 + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            accepted = time.perf_counter() - t0
            first_answer(port)
            return p, accepted, time.perf_counter() - t0
        except OSError:
            if p.poll() is not None:
                raise BenchError(f"{os.path.basename(argv[0])} ended during start-up (status {p.returncode})")
            if time.perf_counter() > deadline:
                stop(p)
                raise BenchError(f"{os.path.basename(argv[0])} did not listen within 10 s")
            time.sleep(0.0005)


def start_toolbox(binary, home):
    port = free_port()
    return start([binary, "serve"], toolbox_env(home, port), port)


def start_nginx(prefix):
    port = free_port()
    argv = nginx_conf(prefix, port, "    location / { return 204; }", workers=1)
    argv[-1] += " master_process off;"
    return start(argv, None, port)


def measure(args, results):
    binary = binary_from_args(args)
    home = tempfile.mkdtemp(prefix="qf-bench-startup-")
    try:
        measure_in(binary, home, results)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure_in(binary, home, results):
    ours, nginx, ours_answered, nginx_answered = [], [], [], []
    for _ in range(STARTS):  # taking turns, so both see the same machine
        p, took, answered = start_toolbox(binary, home)
        ours.append(took)
        ours_answered.append(answered)
        stop(p)
        p, took, answered = start_nginx(os.path.join(home, "nginx"))
        nginx.append(took)
        nginx_answered.append(answered)
        stop(p)
    results.record("startup.exec_to_listen", statistics.median(ours) * 1000, statistics.median(nginx) * 1000)
    results.record("startup.exec_to_answer", statistics.median(ours_answered) * 1000,
                   statistics.median(nginx_answered) * 1000)

    p, _, _ = start_toolbox(binary, home)
    try:
        time.sleep(1.0)
        results.record("startup.idle_rss", rss_mib(p.pid))
        results.record("startup.idle_wakeups", wakeups_per_second([p.pid])[0])
    finally:
        stop(p)


if __name__ == "__main__":
    run_script(PLAN, measure, REFERENCES)
