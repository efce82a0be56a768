"""Pieces shared by the benchmark scripts: free ports, figures of a process
read from /proc, and the servers they start (the Toolbox in headless mode,
nginx). The results table is in bench_table.py."""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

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
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")
           and k not in ("DISPLAY", "XDG_CONFIG_HOME")}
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


@contextlib.contextmanager
def bench_workspace(prefix):
    """A scratch folder and a list for the processes a measurement starts;
    on the way out, however it ends, the processes are stopped, newest first,
    and the folder is removed."""
    work = tempfile.mkdtemp(prefix=prefix)
    procs = []
    try:
        yield work, procs
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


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
