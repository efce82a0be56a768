"""Pieces shared by the benchmark scripts: free ports, figures of a process
read from /proc, the Toolbox started in headless mode, and the one results
table every script prints.

A script declares its rows up front (a list of `Row`), measures, and hands its
figures to a `Results`. Run alone it prints the table; run with --machine (as
bench/run_all.py does) it writes each figure as one "BENCH-ROW {json}" line the
moment it is known, so a script that dies half-way still reports what it
measured and the runner can tell which rows did not run.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import traceback
import urllib.request

ROW_PREFIX = "BENCH-ROW "


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, limit=10.0):
    """Waits until something accepts on 127.0.0.1:port; fails if proc ends first."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise BenchError(f"{os.path.basename(str(proc.args[0]))} ended (status {proc.returncode}) "
                             f"before listening on port {port}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.01)
    raise BenchError(f"nothing listens on port {port} after {limit:.0f} s")


class BenchError(Exception):
    """A benchmark that cannot go on; its text becomes the "not run" reason."""


def status_kib(pid, field):
    """A memory figure of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise BenchError(f"no {field} for process {pid}")


def rss_mib(pid):
    return status_kib(pid, "VmRSS") / 1024.0


def reset_peak_rss(pid):
    """Makes VmHWM start again from the current resident size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_rss_mib(pid):
    return status_kib(pid, "VmHWM") / 1024.0


def thread_switches(pid):
    """{thread id: voluntary plus involuntary context switches} of pid."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return counts


WAKEUP_SECONDS = 10.0
WAKEUP_SAMPLE = 0.1


def wakeups_per_second(pids, seconds=WAKEUP_SECONDS):
    """Context switches per second of all threads of each of pids over the
    same `seconds`, read from /proc/<pid>/task/*/status: a sleeping thread
    that wakes up and sleeps again is one voluntary switch. The threads are
    read every 0.1 s, so one that starts during the window counts from 0
    and one that ends counts up to its last reading."""
    first = [thread_switches(pid) for pid in pids]
    last = [dict(c) for c in first]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(min(WAKEUP_SAMPLE, max(0.0, end - time.monotonic())))
        for i, pid in enumerate(pids):
            last[i].update(thread_switches(pid))
    return [sum(n - f.get(tid, 0) for tid, n in l.items()) / seconds for f, l in zip(first, last)]


def toolbox_env(home, port, **extra):
    """An environment for the Toolbox: its own HOME and panel port, no
    settings of the caller's, no display (so nothing desktop can start)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_") and k != "DISPLAY"}
    env.update(HOME=home, QUILLFEN_PANEL_PORT=str(port), QUILLFEN_SERVER_URL="http://127.0.0.1:9")
    env.update(extra)
    return env


def start_toolbox(binary, home, stderr_path=None, **extra_env):
    """The Toolbox in headless mode ("serve") on a free port. Returns the
    process, the panel's base URL and the panel key the page hands out."""
    port = free_port()
    err = open(stderr_path, "w") if stderr_path else subprocess.DEVNULL
    proc = subprocess.Popen([binary, "serve"], env=toolbox_env(home, port, **extra_env),
                            stdout=subprocess.DEVNULL, stderr=err)
    if stderr_path:
        err.close()
    try:
        wait_for_port(port, proc)
        base = f"http://127.0.0.1:{port}"
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(base + "/", timeout=10) as r:
            page = r.read().decode("utf-8")
        match = re.search(r"TRAY_API_KEY = '([0-9a-f]{32})'", page)
        if not match:
            raise BenchError("no panel key in the page")
    except BaseException:
        stop(proc)
        raise
    return proc, base, match.group(1)


def stop(proc, limit=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def binary_from_args(args):
    """The Toolbox binary named on the command line (default build/quillfen-toolbox)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = os.path.abspath(args[0]) if args else os.path.join(root, "build/quillfen-toolbox")
    if not os.access(binary, os.X_OK):
        raise BenchError(f"no Toolbox binary at {binary} (build first: scripts/build.sh)")
    return binary


NGINX = "/usr/sbin/nginx"


def nginx_conf(prefix, port, server_body, workers="auto", modules=()):
    """Writes an nginx configuration that keeps everything nginx writes under
    prefix and listens on 127.0.0.1:port; server_body goes inside its one
    server block. Returns the command that runs it in the foreground."""
    if not os.access(NGINX, os.X_OK):
        raise BenchError("nginx is not installed (Debian package nginx-extras)")
    os.makedirs(prefix, exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    loads = "".join(f"load_module {m};\n" for m in modules)
    with open(conf, "w") as f:
        f.write(f"""{loads}user root;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
{server_body}
  }}
}}
""")
    return [NGINX, "-p", prefix + "/", "-c", conf, "-g", "daemon off;"]


def start_nginx(prefix, server_body, workers="auto", modules=()):
    """nginx in the foreground on a free loopback port (see nginx_conf).
    Returns the process and the port."""
    port = free_port()
    proc = subprocess.Popen(nginx_conf(prefix, port, server_body, workers, modules),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
    except BenchError:
        stop(proc)
        raise
    return proc, port


# --- the table -----------------------------------------------------------


class Target:
    """A bound on the figure or on the ratio figure/reference: op is "<=" or ">="."""

    def __init__(self, op, limit, on="figure", text=None):
        self.op, self.limit, self.on, self.text = op, limit, on, text

    def met(self, figure, ratio):
        value = ratio if self.on == "ratio" else figure
        if value is None:
            return None
        return value <= self.limit if self.op == "<=" else value >= self.limit

    def __str__(self):
        if self.text:
            return self.text
        limit = f"{self.limit:g}"
        return f"{self.op} {limit}×" if self.on == "ratio" else f"{self.op} {limit}"


class Row:
    """One planned line of the table.

    key: stable name used between a script and the runner; fmt: how the
    figure is written ("{:.1f} ms"); reference: what the figure is compared
    with in the same run (None when nothing is); target: a Target or None.
    """

    def __init__(self, key, label, fmt, reference=None, target=None):
        self.key, self.label, self.fmt, self.reference, self.target = key, label, fmt, reference, target


def cells(row, result):
    """The six cells of one row from its plan and its result (a dict with
    "figure" and "ref", or "not_run", or None when nothing came)."""
    if result is None:
        result = {"not_run": "no figure reported"}
    if "not_run" in result:
        return [row.label, "not run: " + result["not_run"], "", "", str(row.target or "-"), "no"]
    figure, ref = result["figure"], result.get("ref")
    ratio = figure / ref if ref not in (None, 0) else None
    ref_text = "-" if ref is None else f"{row.fmt.format(ref)} ({row.reference})"
    met = row.target.met(figure, ratio) if row.target else None
    met_text = "-" if met is None else ("yes" if met else "NO")
    return [row.label, row.fmt.format(figure), ref_text, "-" if ratio is None else f"{ratio:.2f}",
            str(row.target or "-"), met_text]


HEADERS = ["measurement", "our figure", "reference (same run)", "ratio", "target", "met?"]


def print_table(lines, legend=None, out=sys.stdout):
    """Prints rows of six cells as an aligned table; a long "not run" reason
    spills over the columns after it instead of widening them. legend:
    {reference name: what it is}, printed below."""
    widths = [len(h) for h in HEADERS]
    for line in lines:
        for i, cell in enumerate(line):
            if not cell.startswith("not run: "):
                widths[i] = max(widths[i], len(cell))
    right = {1, 2, 3}

    def fmt(line):
        parts = []
        for i, cell in enumerate(line):
            if cell.startswith("not run: "):
                parts.append(cell)
                break
            parts.append(cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]))
        return "  ".join(parts).rstrip()

    print(fmt(HEADERS), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for line in lines:
        print(fmt(line), file=out)
    if legend:
        print(file=out)
        for name, text in legend.items():
            print(f"{name}: {text}", file=out)
    out.flush()


def parse_row_line(line):
    """The result a "BENCH-ROW" line carries (key plus figure and ref, or
    not_run), or None for any other line."""
    if not line.startswith(ROW_PREFIX):
        return None
    try:
        row = json.loads(line[len(ROW_PREFIX):])
    except ValueError:
        return None
    if not isinstance(row, dict) or not isinstance(row.get("key"), str):
        return None
    if isinstance(row.get("not_run"), str):
        return {"key": row["key"], "not_run": row["not_run"]}
    figure, ref = row.get("figure"), row.get("ref")
    if not isinstance(figure, (int, float)) or not (ref is None or isinstance(ref, (int, float))):
        return None
    return {"key": row["key"], "figure": figure, "ref": ref}


class Results:
    """Figures of one script against its planned rows."""

    def __init__(self, plan, machine, legend=None):
        self.plan, self.machine, self.legend, self.got = plan, machine, legend, {}

    def record(self, key, figure, ref=None):
        if key not in {r.key for r in self.plan}:
            raise KeyError(key)
        self.got[key] = {"figure": figure, "ref": ref}
        if self.machine:
            print(ROW_PREFIX + json.dumps({"key": key, "figure": figure, "ref": ref}), flush=True)

    def not_run(self, key, reason):
        self.got[key] = {"not_run": reason}
        if self.machine:
            print(ROW_PREFIX + json.dumps({"key": key, "not_run": reason}), flush=True)

    def finish(self, reason=None):
        """Marks every row without a figure as not run; returns the exit status."""
        missing = [r.key for r in self.plan if r.key not in self.got]
        for key in missing:
            self.not_run(key, reason or "no figure reported")
        if not self.machine:
            print_table([cells(r, self.got[r.key]) for r in self.plan], self.legend)
        return 1 if any("not_run" in v for v in self.got.values()) else 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def run_script(plan, measure, legend=None, argv=None):
    """The main function of a benchmark script: measure(args, results) with
    the command line minus --machine; any failure becomes the "not run"
    reason of the rows still missing. Exits with 1 when a row did not run."""
    args = list(sys.argv[1:] if argv is None else argv)
    machine = "--machine" in args
    if machine:
        args.remove("--machine")
    results = Results(plan, machine, legend)
    reason = None
    signal.signal(signal.SIGTERM, _interrupt)  # so a stopped benchmark still cleans up after itself
    try:
        measure(args, results)
    except BenchError as e:
        reason = str(e)
    except SystemExit as e:
        reason = str(e.code) if e.code not in (None, 0) else "ended early"
    except KeyboardInterrupt:
        reason = "interrupted"
    except Exception as e:  # a fault in the benchmark itself: show where
        traceback.print_exc()
        reason = f"{type(e).__name__}: {e}"
    if reason:
        print("benchmark stopped: " + reason, file=sys.stderr)
    sys.exit(results.finish(reason))
