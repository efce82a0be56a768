#!/usr/bin/env python3
"""The Toolbox in tray mode: start-up until its indicator is registered,
memory before and after the popup has been shown, and idle wake-ups.

Run: python3 bench/tray/bench_tray.py [path/to/quillfen-toolbox]

It runs itself again inside an X server (xvfb-run) and a private D-Bus
session, with a HOME, runtime and temporary folder of its own, next to a
StatusNotifierWatcher (tests/desktop/sn_watcher.py) that notes when each indicator
registers. There, with no session (nothing to log in to):

- exec until registered: median over 5 starts of the time from exec to the
  watcher receiving RegisterStatusNotifierItem (both read CLOCK_MONOTONIC);
  each start ends through the menu's quit item once the tray has settled
  (no CPU used for 0.3 s), and the next one begins when every process it
  started has ended. The reference is a bare GTK program with one
  indicator (bare_indicator.c, compiled here) started and timed the same
  way, in turn;
- resident memory of the Toolbox process two seconds after a start (the
  popup is built hidden at start), and after the popup has been shown once
  through the menu's first item over dbusmenu, with the panel page drawn in
  it; the WebKit web process is measured on its own row;
- proportional set size (Pss, /proc/<pid>/smaps_rollup) of the Toolbox and
  its WebKit processes together, with the popup showing the page, next to
  WebKitGTK's own MiniBrowser showing the same panel page, summed the same
  way over MiniBrowser and its WebKit processes and read at the same moment
  (so that the pages both map are shared out alike);
- wake-ups per second of the Toolbox and of the web process with the popup
  hidden again: voluntary plus involuntary context switches of every
  thread, from /proc/<pid>/task/*/status, over 10 s.

A bare indicator runs alongside that last start, so its memory and wake-ups
are read at the same moments as the Toolbox's, as references.

Needs xvfb, dbus, xdotool, imagemagick and python3-gi (scripts/setup.sh).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import (BenchError, binary_from_args, free_port, rss_mib, stop,  # noqa: E402
                          wakeups_per_second, WAKEUP_SECONDS)
from bench_table import Row, Target, parse_row_line, run_script  # noqa: E402

HERE = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PYTHON = "/usr/bin/python3"  # the interpreter with the GObject bindings
STARTS = 5
ITEM_PATH = "/org/ayatana/NotificationItem/quillfen_toolbox"
POPUP_ITEM = "🧰 Quillfen Toolbox"
QUIT_ITEM = "\u2715 Çıkış"
POPUP_NAME = "^Quillfen Toolbox$"
WEB_PROCESS = "WebKitWebProces"  # the kernel keeps 15 characters of a command name

PLAN = [
    Row("tray.exec_to_registered", f"tray start-up: exec → indicator registered (median of {STARTS})",
        "{:.1f} ms", reference="bare indicator", target=Target("<=", 1.5, on="ratio")),
    Row("tray.idle_rss", "tray idle resident memory (popup built, hidden)", "{:.1f} MiB",
        reference="bare indicator"),
    Row("tray.rss_after_popup", "tray resident memory after the popup was shown", "{:.1f} MiB"),
    Row("tray.web_rss_after_popup", "  WebKit web process, same moment", "{:.1f} MiB"),
    Row("tray.pss_with_webkit", "tray + its WebKit processes, Pss, page shown", "{:.1f} MiB",
        reference="MiniBrowser", target=Target("<=", 1.0, on="ratio")),
    Row("tray.idle_wakeups", f"tray idle wake-ups/s ({WAKEUP_SECONDS:.0f} s, /proc switches)", "{:.1f} /s",
        reference="bare indicator"),
    Row("tray.web_idle_wakeups", "  WebKit web process, same 10 s", "{:.1f} /s"),
]

REFERENCES = {
    "bare indicator": "bench/tray/bare_indicator.c (GTK started, one indicator with a one-item menu, "
                      "nothing else): started and timed the same way, taking turns with the Toolbox; "
                      "its memory and wake-ups read alongside the Toolbox's",
    "MiniBrowser": "WebKitGTK's own MiniBrowser (package libwebkit2gtk-4.1-0) showing the same panel page; "
                   "Pss of it and its WebKit processes, read at the same moment as the Toolbox's",
}


# --- outside: isolation ----------------------------------------------------


def measure(args, results):
    binary = binary_from_args(args)
    for tool, package in (("xvfb-run", "xvfb"), ("dbus-run-session", "dbus"), ("xdotool", "xdotool"),
                          ("import", "imagemagick")):
        if not shutil.which(tool):
            raise BenchError(f"{tool} is missing (Debian package {package})")
    if not os.access(PYTHON, os.X_OK):
        raise BenchError(f"{PYTHON} is missing")
    top = tempfile.mkdtemp(prefix="qf-bench-tray-")
    try:
        env, session = private_session(top)
        cmd = session + [PYTHON, "-B", HERE, "--inside", "--machine", binary]
        inner = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            for line in inner.stdout:
                row = parse_row_line(line)
                if row is None:
                    sys.stderr.write(line)
                elif "not_run" in row:
                    results.not_run(row["key"], row["not_run"])
                else:
                    results.record(row["key"], row["figure"], row["ref"])
            inner.wait(30)
        finally:
            if inner.poll() is None:
                os.killpg(inner.pid, 9)
                inner.wait()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def private_session(top):
    """An environment with a HOME, runtime and temporary folder of its own
    under top, and the command that runs a program inside an X server and a
    private D-Bus session."""
    for d in ("home", "xdg", "tmp"):
        os.makedirs(os.path.join(top, d), mode=0o700)
    env = dict(os.environ, HOME=os.path.join(top, "home"), XDG_RUNTIME_DIR=os.path.join(top, "xdg"),
               TMPDIR=os.path.join(top, "tmp"))
    return env, ["xvfb-run", "-a", "-s", "-screen 0 1600x900x24", "dbus-run-session", "--"]


# --- inside: the X server and D-Bus session --------------------------------


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BenchError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.02)


class Watcher:
    def __init__(self, work):
        self.out_path = os.path.join(work, "watcher.out")
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen([PYTHON, os.path.join(ROOT, "tests", "desktop", "sn_watcher.py")],
                                         stdout=out, stderr=subprocess.DEVNULL)
        wait_until(lambda: "READY" in self.text(), 10, "the tray watcher")

    def text(self):
        with open(self.out_path) as f:
            return f.read()

    def registrations(self):
        """(bus name, monotonic seconds) of every registration so far."""
        return [(m.group(1), float(m.group(2)))
                for m in re.finditer(r"^REGISTERED (:[\d.]+)/\S* ([\d.]+)$", self.text(), re.M)]


class Menu:
    """The indicator's menu over dbusmenu."""

    def __init__(self, bus_name):
        from gi.repository import Gio
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.name = bus_name

    def _call(self, method, signature, values):
        from gi.repository import Gio, GLib
        return self.bus.call_sync(self.name, ITEM_PATH + "/Menu", "com.canonical.dbusmenu", method,
                                  GLib.Variant(signature, values), None, Gio.DBusCallFlags.NONE, 5000, None)

    def click(self, label):
        from gi.repository import GLib
        _, (_, _, children) = self._call("GetLayout", "(iias)", (0, -1, [])).unpack()
        ids = [child_id for child_id, props, _ in children if props.get("label") == label]
        if not ids:
            raise BenchError(f"no menu item {label!r}")
        self._call("Event", "(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0))


class Tray:
    """One run of a tray program (the Toolbox: in tray mode, with no session)."""

    def __init__(self, program, work, watcher, fake_bin):
        self.program, self.watcher, self.seen = program, watcher, len(watcher.registrations())
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")}
        port = free_port()
        self.panel_url = f"http://127.0.0.1:{port}/"
        env.update(QUILLFEN_SERVER_URL="http://127.0.0.1:9", QUILLFEN_PANEL_PORT=str(port),
                   PATH=fake_bin + ":" + env["PATH"])
        self.err_path = os.path.join(work, "toolbox.err")
        self.err = open(self.err_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=self.err)

    def registered_after(self, timeout=20):
        """Seconds from exec to the registration; makes the menu reachable."""
        def registration():
            if self.proc.poll() is not None:
                with open(self.err_path, errors="replace") as f:
                    said = [line.strip() for line in f if line.strip()]
                raise BenchError(f"{os.path.basename(self.program)} ended (status {self.proc.returncode}) before "
                                 f"its indicator registered; it said: {said[-1] if said else 'nothing'}")
            new = self.watcher.registrations()[self.seen:]
            return new[0] if new else None
        name, at = wait_until(registration, timeout, "the indicator to register")
        self.menu = Menu(name)
        return at - self.started

    def quit(self):
        # The next start must not share the machine with this one: the
        # Toolbox builds its popup (and starts WebKit's processes) right
        # after its icon has registered, and those processes outlive it by a
        # moment. So first let the tray settle, then quit it and wait for
        # every process it started.
        settle(self.proc.pid)
        children = [pid for pid, _ in descendants(self.proc.pid)]
        try:
            self.menu.click(QUIT_ITEM)
            self.proc.wait(15)
        except Exception:
            pass
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.err.close()
        wait_until(lambda: not any(alive(pid) for pid in children), 15, "the tray's child processes to end")


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total


def settle(pid, quiet=0.3, limit=15.0):
    """Waits until pid and its descendants have used no CPU for `quiet`
    seconds (or `limit` has passed)."""
    end, last, since = time.monotonic() + limit, None, time.monotonic()
    while time.monotonic() < end:
        ticks = cpu_ticks([pid] + [p for p, _ in descendants(pid)])
        if ticks != last:
            last, since = ticks, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.05)


def alive(pid):
    """True while pid runs (a zombie waiting for its reaper counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def build_bare_indicator(work):
    """Compiles bare_indicator.c; None (and why, on standard error) when it cannot."""
    out = os.path.join(work, "bare_indicator")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "ayatana-appindicator3-0.1"],
                           capture_output=True, text=True)
    r = subprocess.run(["cc", "-O2", "-o", out, os.path.join(os.path.dirname(HERE), "bare_indicator.c")]
                       + flags.stdout.split(), capture_output=True, text=True) if flags.returncode == 0 else flags
    if r.returncode != 0:
        print("no bare indicator for the reference: " + (r.stderr.strip() or "pkg-config failed")[-300:],
              file=sys.stderr)
        return None
    return out


def fake_programs(folder):
    """Stand-ins for the programs the tray runs (the browser opener and the
    drive's mount tools), so a benchmark touches nothing outside."""
    os.makedirs(folder, exist_ok=True)
    for name in ("xdg-open", "fusermount", "gio", "rclone"):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(path, 0o755)


def descendants(pid):
    """Every process below pid, as (pid, command name)."""
    children, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
        names[int(entry)] = name
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append((child, names[child]))
            todo.append(child)
    return found


def pss_mib(pids):
    """The summed proportional set size of the processes."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
    return total / 1024.0


def with_webkit_processes(pid):
    """pid and every WebKit process below it (web, network, ...)."""
    return [pid] + [p for p, name in descendants(pid) if name.startswith("WebKit")]


def minibrowser_path():
    r = subprocess.run(["dpkg", "-L", "libwebkit2gtk-4.1-0"], capture_output=True, text=True)
    found = [p for p in r.stdout.splitlines() if os.path.basename(p) == "MiniBrowser" and os.access(p, os.X_OK)]
    if not found:
        raise BenchError("no MiniBrowser (Debian package libwebkit2gtk-4.1-0)")
    return found[0]


def window_of(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def pss_next_to_minibrowser(tray, url, work, results):
    """With the popup showing the page: MiniBrowser shows the same page, then
    both sides are read at once."""
    browser = subprocess.Popen([minibrowser_path(), url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = wait_until(lambda: window_of(browser.pid), 30, "the MiniBrowser window")[0]
        wait_until(lambda: page_drawn(window, os.path.join(work, "minibrowser.png")), 30,
                   "the page in MiniBrowser")
        time.sleep(1.0)
        ours, theirs = with_webkit_processes(tray.proc.pid), with_webkit_processes(browser.pid)
        results.record("tray.pss_with_webkit", pss_mib(ours), pss_mib(theirs))
    finally:
        stop(browser)


def web_process(pid):
    procs = [p for p, name in descendants(pid) if name == WEB_PROCESS]
    if len(procs) != 1:
        raise BenchError(f"{len(procs)} WebKit web processes below the Toolbox, not one")
    return procs[0]


def visible_popup():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", POPUP_NAME],
                       capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def page_drawn(window, shot):
    """Most of the popup shows the panel's dark background, not a blank view."""
    from gi.repository import GdkPixbuf
    out = subprocess.run(["xdotool", "getwindowgeometry", str(window)], capture_output=True, text=True).stdout
    pos, size = re.search(r"Position: (-?\d+),(-?\d+)", out), re.search(r"Geometry: (\d+)x(\d+)", out)
    if not (pos and size):
        return False
    x, y, w, h = (int(v) for v in pos.groups() + size.groups())
    subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", shot], check=True)
    pix = GdkPixbuf.Pixbuf.new_from_file(shot)
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    samples = [(sx, sy) for sx in range(10, pix.get_width() - 10, 40)
               for sy in range(pix.get_height() // 2, pix.get_height() - 10, 40)]
    dark = sum(max(data[sy * stride + sx * n: sy * stride + sx * n + 3]) < 70 for sx, sy in samples)
    return samples and dark > len(samples) * 0.6


def inside(args, results):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    binary = binary_from_args(args)
    work = tempfile.mkdtemp(prefix="qf-bench-tray-run-")
    fake_bin = os.path.join(work, "bin")
    fake_programs(fake_bin)
    watcher = Watcher(work)
    try:
        bare = build_bare_indicator(work)
        times, floor = [], []
        for _ in range(STARTS):  # taking turns, so both see the same machine
            for program, into in ((binary, times), (bare, floor)):
                if program:
                    tray = Tray(program, work, watcher, fake_bin)
                    try:
                        into.append(tray.registered_after())
                    finally:
                        tray.quit()
        results.record("tray.exec_to_registered", statistics.median(times) * 1000,
                       statistics.median(floor) * 1000 if floor else None)

        # A bare indicator runs alongside, as the floor for memory and wake-ups.
        floor_tray = Tray(bare, work, watcher, fake_bin) if bare else None
        tray = None
        try:
            if floor_tray:
                floor_tray.registered_after()
            tray = Tray(binary, work, watcher, fake_bin)
            tray.registered_after()
            time.sleep(2.0)
            results.record("tray.idle_rss", rss_mib(tray.proc.pid),
                           rss_mib(floor_tray.proc.pid) if floor_tray else None)

            tray.menu.click(POPUP_ITEM)
            window = wait_until(visible_popup, 20, "the popup to show")[0]
            wait_until(lambda: page_drawn(window, os.path.join(work, "popup.png")), 30, "the page in the popup")
            time.sleep(1.0)
            web = web_process(tray.proc.pid)
            results.record("tray.rss_after_popup", rss_mib(tray.proc.pid))
            results.record("tray.web_rss_after_popup", rss_mib(web))
            try:
                pss_next_to_minibrowser(tray, tray.panel_url, work, results)
            except BenchError as e:
                results.not_run("tray.pss_with_webkit", str(e))

            tray.menu.click(POPUP_ITEM)
            wait_until(lambda: not visible_popup(), 20, "the popup to hide")
            time.sleep(2.0)
            pids = [tray.proc.pid, web] + ([floor_tray.proc.pid] if floor_tray else [])
            rates = wakeups_per_second(pids)
            floor_rate = rates[2] if floor_tray else None
            results.record("tray.idle_wakeups", rates[0], floor_rate)
            results.record("tray.web_idle_wakeups", rates[1])
        finally:
            for t in (tray, floor_tray):
                if t:
                    t.quit()
    finally:
        stop(watcher.proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if "--inside" in sys.argv:
        sys.argv.remove("--inside")
        run_script(PLAN, inside)
    run_script(PLAN, measure, REFERENCES)
