#!/usr/bin/env python3
"""Start-up, idle memory and idle wake-ups of the Toolbox in headless mode.

Run: python3 bench/startup/bench_startup.py [path/to/quillfen-toolbox]
Prints a table: median time from exec to the panel listener accepting (20
starts, no automatic login), resident memory after start, and wake-ups per
second while idle (context switches of every thread over 10 s).
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import free_port  # noqa: E402


def start(binary, home, port):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_") and k != "DISPLAY"}
    env.update(HOME=home, QUILLFEN_PANEL_PORT=str(port), QUILLFEN_SERVER_URL="http://127.0.0.1:9")
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, time.perf_counter() - t0
        except OSError:
            if p.poll() is not None:
                raise SystemExit("the binary ended during start-up")
            time.sleep(0.0005)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/quillfen-toolbox"
    home = tempfile.mkdtemp(prefix="qf-bench-")
    times = []
    for _ in range(20):
        p, took = start(binary, home, free_port())
        times.append(took)
        p.terminate()
        p.wait()
    p, _ = start(binary, home, free_port())
    time.sleep(1.0)
    rss = rss_kib(p.pid)
    before = switches(p.pid)
    time.sleep(10.0)
    wakeups = (switches(p.pid) - before) / 10.0
    threads = len(os.listdir(f"/proc/{p.pid}/task"))
    p.terminate()
    p.wait()
    print(f"{'measure':44} {'figure':>12} {'target':>10}")
    print(f"{'start-up to listening (median of 20)':44} {statistics.median(times) * 1000:10.1f} ms {'<= 20 ms':>10}")
    print(f"{'resident memory after start':44} {rss / 1024:10.1f} MiB {'<= 10 MiB':>10}")
    print(f"{'wake-ups per second while idle':44} {wakeups:12.1f} {'0':>10}")
    print(f"{'threads while idle':44} {threads:12d}")


if __name__ == "__main__":
    main()
