#!/usr/bin/env python3
"""Runs every benchmark against one Toolbox binary and prints one table:
measurement | our figure | reference measured in the same run | ratio |
target | met?

Run: python3 bench/run_all.py [path/to/quillfen-toolbox] [--only startup,keyring,panel,...,shaped]

Each benchmark runs as its own process (the scripts under bench/ also run
alone) with a time limit; its progress and diagnostics go to a log file per
benchmark, named at the end. A row that got no figure, because its
benchmark failed, timed out or could not start, reads "not run: <reason>",
and the command then exits with status 1. A target that is missed shows
"NO" in the last column but does not change the exit status.
"""
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # loading the plans leaves no __pycache__ in the source tree
sys.path.insert(0, HERE)
from bench_table import cells, parse_row_line, print_table  # noqa: E402

# name, script, time limit in seconds; the quiet ones first.
BENCHMARKS = [
    ("startup", "startup/bench_startup.py", 180),
    ("keyring", "keyring/bench_keyring.py", 180),
    ("tray", "tray/bench_tray.py", 420),
    ("panel", "panel/bench_panel.py", 420),
    ("relay", "relay/bench_relay.py", 420),
    ("uploads", "uploads/upload_bench.py", 900),
    ("shaped", "uploads/shaped_bench.py", 600),
]


def load(name, script):
    """The benchmark's module, for its PLAN and REFERENCES (importing runs nothing)."""
    spec = importlib.util.spec_from_file_location("bench_" + name, os.path.join(HERE, script))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_average():
    """The 1-minute load average, as text."""
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def last_line(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return ""
    stopped = [line for line in lines if line.startswith("benchmark stopped: ")]
    return (stopped or lines or [""])[-1]


def run(name, script, limit, binary, log_path):
    """Runs one benchmark; returns {key: result} and a reason for rows it did
    not report (None when it ended well)."""
    got = {}
    with open(log_path, "w") as log:
        proc = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, script), "--machine", binary],
                                stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True)

    def read():
        for line in proc.stdout:
            row = parse_row_line(line)
            if row:
                got[row["key"]] = row

    reader = threading.Thread(target=read)
    reader.start()
    try:
        status = proc.wait(limit)
        reason = None if status == 0 else f"{name} ended with status {status}: {last_line(log_path)}"
    except subprocess.TimeoutExpired:
        # Asked first, so it can stop its servers and remove its files.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        reason = f"{name} timed out after {limit} s"
    reader.join()
    proc.stdout.close()
    return got, reason


def main():
    args = sys.argv[1:]
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
    binary = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(HERE), "build/quillfen-toolbox"))
    chosen = [b for b in BENCHMARKS if only is None or b[0] in only]
    if not chosen:
        sys.exit("--only names none of: " + ", ".join(b[0] for b in BENCHMARKS))
    logs = tempfile.mkdtemp(prefix="qf-bench-logs-")

    lines, legend, not_run = [], {}, False
    started, load_before = time.monotonic(), load_average()
    for name, script, limit in chosen:
        module = load(name, script)
        legend.update(getattr(module, "REFERENCES", {}))
        log_path = os.path.join(logs, name + ".log")
        print(f"[{name}] running (at most {limit} s) ...", file=sys.stderr, flush=True)
        t0 = time.monotonic()
        if os.access(binary, os.X_OK):
            got, reason = run(name, script, limit, binary, log_path)
        else:
            got, reason = {}, f"no Toolbox binary at {binary} (build first: scripts/build.sh)"
        print(f"[{name}] done in {time.monotonic() - t0:.0f} s", file=sys.stderr, flush=True)
        for row in module.PLAN:
            result = got.get(row.key) or {"not_run": reason or "no figure reported"}
            not_run |= "not_run" in result
            lines.append(cells(row, result))

    print()
    print(f"Quillfen Toolbox benchmarks: {binary}")
    print()
    print_table(lines, legend)
    print()
    print(f"suite took {time.monotonic() - started:.0f} s; load average {load_before} before, "
          f"{load_average()} after (the machine's other work shows in every figure); logs in {logs}")
    return 1 if not_run else 0


if __name__ == "__main__":
    sys.exit(main())
