#!/usr/bin/env python3
"""How many threads the Toolbox runs in tray mode, and which: once idle
with a session (three seconds after its icon registered), and once with the
popup open and one live-event subscription on the panel; then its idle
wake-ups with the popup hidden again, by thread name.

Run: python3 bench/tray/thread_census.py [path/to/quillfen-toolbox]

Like bench_tray.py it runs itself again inside an X server and a private
D-Bus session, next to the StatusNotifierWatcher of the desktop tests, with
the stand-in server (tests/standin) to log in to. It prints one line per
moment: the count, then each thread name with how many threads carry it.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import bench_tray  # noqa: E402
from bench_common import WAKEUP_SECONDS, free_port, thread_switches  # noqa: E402

HERE = os.path.abspath(__file__)
ROOT = bench_tray.ROOT


def threads(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def report(moment, pid):
    names = threads(pid)
    counts = ", ".join(f"{n}×{c}" for n, c in sorted(collections.Counter(names).items()))
    print(f"{moment}: {len(names)} threads ({counts})", flush=True)


def inside(binary):
    work = tempfile.mkdtemp(prefix="qf-thread-census-")
    fake_bin = os.path.join(work, "bin")
    bench_tray.fake_programs(fake_bin)
    watcher = bench_tray.Watcher(work)
    standin = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "standin", "standin.py"),
                                "--port", "0", "--quiet", "--data", os.path.join(work, "data")],
                               stdout=subprocess.PIPE, text=True)
    proc = None
    try:
        server = "http://" + re.search(r"LISTEN (\S+)", standin.stdout.readline()).group(1)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")}
        env.update(QUILLFEN_SERVER_URL=server, QUILLFEN_USER="demo", QUILLFEN_PASS="demo",
                   QUILLFEN_PANEL_PORT=str(port), PATH=fake_bin + ":" + env["PATH"])
        seen = len(watcher.registrations())
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "toolbox.err"), "w"))
        name, _ = bench_tray.wait_until(lambda: (watcher.registrations()[seen:] or [None])[0], 30,
                                        "the indicator to register")
        menu = bench_tray.Menu(name)
        time.sleep(3.0)
        bench_tray.settle(proc.pid)
        report("idle", proc.pid)

        menu.click(bench_tray.POPUP_ITEM)
        bench_tray.wait_until(bench_tray.visible_popup, 30, "the popup to show")
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/").read().decode()
        key = re.search(r"TRAY_API_KEY = '([0-9a-f]+)'", page).group(1)
        events = urllib.request.urlopen(f"http://127.0.0.1:{port}/api/sse?token={key}")
        time.sleep(2.0)
        report("popup open, one subscription", proc.pid)
        events.close()

        menu.click(bench_tray.POPUP_ITEM)
        bench_tray.wait_until(lambda: not bench_tray.visible_popup(), 20, "the popup to hide")
        time.sleep(2.0)
        first = thread_switches(proc.pid)
        time.sleep(WAKEUP_SECONDS)
        last = thread_switches(proc.pid)
        per_thread = collections.Counter()
        for tid, n in last.items():
            try:
                with open(f"/proc/{proc.pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                name = "?"
            if tid == str(proc.pid):
                name += " (main)"
            per_thread[name] += n - first.get(tid, 0)
        rate = sum(per_thread.values()) / WAKEUP_SECONDS
        busiest = ", ".join(f"{n} {c / WAKEUP_SECONDS:.1f}/s" for n, c in per_thread.most_common() if c)
        print(f"idle wake-ups, popup hidden: {rate:.2f}/s ({busiest})", flush=True)
        menu.click(bench_tray.QUIT_ITEM)
        proc.wait(15)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        for p in (standin, watcher.proc):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[-1] if len(sys.argv) > 1 and not sys.argv[-1].startswith("-")
                             else os.path.join(ROOT, "build", "quillfen-toolbox"))
    if "--inside" in sys.argv:
        inside(binary)
        return
    top = tempfile.mkdtemp(prefix="qf-thread-census-top-")
    try:
        env, session = bench_tray.private_session(top)
        sys.exit(subprocess.call(session + [bench_tray.PYTHON, "-B", HERE, "--inside", binary], env=env))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
