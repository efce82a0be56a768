"""Pieces the desktop tests share: child processes with their output in
files, the stand-in server, the indicator read and clicked over D-Bus, the
popup window found with xdotool, and fake external programs."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QF_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"

ITEM_PATH = "/org/ayatana/NotificationItem/quillfen_toolbox"
TITLES = [
    "🧰 Quillfen Toolbox",
    "🔄 Durumu Kontrol Et",
    "🌐 Web Tarayıcısında Aç",
    "🔌 Sanal Sürücüyü Bağla",
    "\u23cf\ufe0f Sanal Sürücüyü Çıkar",
    "\u2715 Çıkış",
]


def thread_stacks(pid):
    """Every thread's stack of a process that hangs, when gdb is there."""
    if not shutil.which("gdb"):
        return "(no gdb for the stacks)"
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"],
                       capture_output=True, text=True, timeout=60)
    return r.stdout


def main_thread_stack(pid):
    """The stack of a process's first thread (GTK's, in the program), which
    gdb lists last."""
    stacks = thread_stacks(pid)
    return "Thread 1 " + stacks.split("\nThread 1 ", 1)[1] if "\nThread 1 " in stacks else stacks


def wait_until(predicate, timeout=10.0, what="condition"):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(0.05)


class Child:
    """A child process whose standard output and error go to files."""

    def __init__(self, argv, env=None, workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="qf-child-")
        name = os.path.basename(argv[1] if argv[0] == PYTHON else argv[0])
        self.out_path = os.path.join(self.dir, name + ".out")
        self.err_path = os.path.join(self.dir, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env=env, start_new_session=True)

    def out(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_line(self, pattern, timeout=15.0, stream="out"):
        read = self.out if stream == "out" else self.err

        def found():
            m = re.search(pattern, read(), re.M)
            if not m and self.proc.poll() is not None:
                raise AssertionError("%s ended (%s) without %r\nstdout: %s\nstderr: %s"
                                     % (self.proc.args, self.proc.returncode, pattern,
                                        self.out()[-2000:], self.err()[-2000:]))
            return m
        return wait_until(found, timeout, "%r in %s" % (pattern, stream))

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
                self.proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, 9)
                self.proc.wait(5)


class StandIn:
    """The stand-in Quillfen server on a free loopback port."""

    def __init__(self):
        self.data = tempfile.mkdtemp(prefix="qf-standin-data-")
        self.child = Child([PYTHON, os.path.join(SOURCE_DIR, "tests/standin/standin.py"),
                            "--port", "0", "--data", self.data, "--quiet"],
                           env=dict(os.environ, PYTHONUNBUFFERED="1"))
        m = self.child.wait_line(r"^LISTEN (\S+)$")
        self.base_url = "http://" + m.group(1)

    def login(self):
        body = json.dumps({"username": "demo", "password": "demo"}).encode()
        req = urllib.request.Request(self.base_url + "/api/login", body,
                                     {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)["token"]

    def control(self, action, args=None):
        data = None if args is None else json.dumps(args).encode()
        req = urllib.request.Request(self.base_url + "/__control/" + action, data,
                                     {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def requests(self, path):
        return [r for r in self.control("requests") if r["path"] == path]

    def stop(self):
        self.child.stop()


def http_get(url, timeout=5.0, headers=None, data=None):
    """(status, body) or (0, reason) when nothing answers; POST with data."""
    try:
        req = urllib.request.Request(url, data, headers or {})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""
    except (urllib.error.URLError, OSError) as e:
        return 0, str(e)


def panel_key(panel_url):
    """The API key, as the page served at "/" hands it to its script."""
    m = re.search(r"window\.TRAY_API_KEY = '([0-9a-f]{32})'", http_get(panel_url)[1])
    if not m:
        raise AssertionError("no key in the panel page")
    return m.group(1)


class FakePrograms:
    """xdg-open, fusermount, gio and rclone in `folder` that only write their
    command line to `log` (rclone also fails, so nothing is ever mounted)."""

    def __init__(self, folder, log):
        self.folder, self.log = folder, log
        os.makedirs(folder, exist_ok=True)
        for name, status in (("xdg-open", 0), ("fusermount", 0), ("gio", 0), ("rclone", 1)):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit %d\n' % (name, log, status))
            os.chmod(path, 0o755)

    def calls(self):
        """The command lines run so far, oldest first."""
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class Indicator:
    """The indicator and its menu, read and clicked over D-Bus."""

    def __init__(self, bus_name):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.name = bus_name

    def prop(self, name):
        v = self.bus.call_sync(self.name, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
        return v.unpack()[0]

    def layout(self):
        """The menu's entries in order: dicts with id, label, type, visible."""
        v = self.bus.call_sync(self.name, ITEM_PATH + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = v.unpack()
        entries = []
        for child_id, props, _ in children:
            entries.append({"id": child_id, "label": props.get("label", ""),
                            "type": props.get("type", "standard"), "visible": props.get("visible", True)})
        return entries

    def item_id(self, title):
        for e in self.layout():
            if e["label"] == title:
                return e["id"]
        raise AssertionError("no menu item %r" % title)

    def click(self, title):
        # The indicator is on the bus before its menu is filled (a slow
        # machine shows the gap): the item is waited for, not assumed.
        wait_until(lambda: any(e["label"] == title for e in self.layout()), 10, "menu item %r" % title)
        self.bus.call_sync(self.name, ITEM_PATH + "/Menu", "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (self.item_id(title), "clicked", GLib.Variant("s", ""), 0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)

    def wait_title(self, title, timeout=10.0):
        return wait_until(lambda: self.prop("Title") == title, timeout, "title %r" % title)


def _bus_daemon(method, signature=None, values=None):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    args = GLib.Variant(signature, values) if signature else None
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                         args, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


def name_has_owner(name):
    return _bus_daemon("NameHasOwner", "(s)", (name,))


def name_is_activatable(name):
    return name in _bus_daemon("ListActivatableNames")


def indicator_of(pid):
    """The indicator of process pid, found by its bus connection, for a tray
    that no watcher has registered (it exports its item all the same)."""
    for name in _bus_daemon("ListNames"):
        if not name.startswith(":"):
            continue
        try:
            if _bus_daemon("GetConnectionUnixProcessID", "(s)", (name,)) != pid:
                continue
            ind = Indicator(name)
            ind.prop("Title")
            return ind
        except GLib.Error:
            continue
    return None


# GLib's form of a critical or warning line: "(prog:123): Gtk-CRITICAL **: ..."
GLIB_COMPLAINT = re.compile(r"^.*\S-(CRITICAL|WARNING) \*\*.*$", re.M)


def glib_complaints(text):
    """Every critical or warning line GLib, GTK or a library on them wrote."""
    return [m.group(0) for m in GLIB_COMPLAINT.finditer(text)]


def panel_page_drawn(x, y, width, height, shot):
    """Most of the area shows the panel page's dark background, not a blank
    view; the screenshot is left at shot."""
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), shot], check=True)
    pix = GdkPixbuf.Pixbuf.new_from_file(shot)
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    samples = [(sx, sy) for sx in range(10, width - 10, 40) for sy in range(height * 5 // 9, height - 10, 40)]
    dark = sum(max(data[sy * stride + sx * n: sy * stride + sx * n + 3]) < 70 for sx, sy in samples)
    return dark > len(samples) * 0.6


def visible_windows(name_regex):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_regex],
                       capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def window_geometry(window):
    """(x, y, width, height) of a window, as xdotool reports it."""
    out = subprocess.run(["xdotool", "getwindowgeometry", str(window)], capture_output=True, text=True,
                         check=True).stdout
    pos = re.search(r"Position: (-?\d+),(-?\d+)", out)
    size = re.search(r"Geometry: (\d+)x(\d+)", out)
    return int(pos.group(1)), int(pos.group(2)), int(size.group(1)), int(size.group(2))


def screen_size():
    out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True).stdout
    w, h = out.split()
    return int(w), int(h)


def drag(x1, y1, x2, y2, steps=12):
    """Presses the first button at (x1, y1), moves to (x2, y2) in steps and
    releases it there, as a hand would."""
    subprocess.run(["xdotool", "mousemove", str(x1), str(y1), "mousedown", "1"], check=True)
    for i in range(1, steps + 1):
        x = x1 + (x2 - x1) * i // steps
        y = y1 + (y2 - y1) * i // steps
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.1)
    time.sleep(0.5)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)
