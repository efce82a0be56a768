#!/usr/bin/python3
"""The program in tray mode on a real desktop (run through run_isolated.sh
with a 1920x1080 screen): xfwm4, xfce4-panel with its systray plugin and
xfce4-notifyd, as xfce_desktop.py starts them; the stand-in server; the
program logged in from the environment. One situation per run:

- TopPanel: the popup under the panel, painted dark from its first frame,
  its main view whole with activity rows and a drop message, Escape and a
  click elsewhere hiding it, the page checking the connection when shown,
  the file chooser and a drop from Thunar leaving it open and those rules
  working after them, the main view whole during an upload and with a
  selection, no context menu of the web view, and a second start showing
  the running one's popup.
- BottomPanel, NoPanel: where the popup opens.
- LoggedOut: a drag onto the popup's login card is refused at once, sends
  nothing to the server, and the line under the card says so.

Screenshots go to QF_ARTIFACTS as real-desktop-*.png."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

from desktop_harness import (PYTHON, HERE, TITLES, Child, FakePrograms, StandIn, drag, glib_complaints,  # noqa: E402
                             http_get, indicator_of, main_thread_stack, panel_key, visible_windows, wait_until,
                             window_geometry)
from xfce_desktop import XfceDesktop, work_area  # noqa: E402

BINARY = os.environ.get("QF_BINARY", "")
WM_CLOSE = os.environ.get("QF_WM_CLOSE", "")
ARTIFACTS = os.environ.get("QF_ARTIFACTS") or tempfile.mkdtemp(prefix="qf-real-desktop-")
POPUP_NAME = "^Quillfen Toolbox$"
# The web view's file chooser, for one file or several.
CHOOSER_NAME = "^Select Files?$"
# How long the first chooser may take to come on a loaded machine, and how
# long one that has not come by then is waited for afterwards, to close it.
CHOOSER_DEADLINE = 60
LATE_CHOOSER_WAIT = 20
FIRST_PAINT_LIMIT = 0.5

# Points of the page in the popup (its main view at 380x540), from its
# top-left corner.
ZONE_TITLE = (221, 181)
LOGO = (26, 28)
UPLOAD_BUTTON_WITH_A_SELECTION = (301, 275)
TARGET_FOLDER_FIELD = (128, 275)

THUNAR_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="thunar" version="1.0">
  <property name="last-view" type="string" value="ThunarDetailsView"/>
  <property name="last-side-pane" type="string" value="void"/>
  <property name="last-window-width" type="int" value="600"/>
  <property name="last-window-height" type="int" value="400"/>
</channel>
"""


def grab(x, y, width, height):
    """The screen's pixels in a rectangle, fast enough to watch a window
    appear (a whole-screen screenshot takes a second under load)."""
    return Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)


def settled(x, y, width, height, timeout=10):
    """The pixels of a rectangle once they have stopped changing."""
    last = [grab(x, y, width, height)]

    def still():
        time.sleep(0.2)
        now = grab(x, y, width, height)
        same = now.get_pixels() == last[0].get_pixels()
        last[0] = now
        return now if same else None
    return wait_until(still, timeout, "the screen at %d,%d still" % (x, y))


def pixel(pix, x, y):
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    return tuple(data[y * stride + x * n: y * stride + x * n + 3])


def page_dark(rgb):
    """The page's own dark violet (its background and its gradient), not the
    theme's light grey nor the black of an empty screen."""
    r, g, b = rgb
    return max(rgb) < 90 and b >= r + 10 and b >= g + 15


def save(pix, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    pix.savev(path, "png", [], [])
    return path


def scrollbar_rows(pix):
    """How many rows of the main view show its scroll bar's thumb: the thumb
    is 5 px wide at the view's right edge, a violet that no card border
    (1 px) fills across its whole width."""
    rows = 0
    for y in range(60, pix.get_height() - 20):
        cols = [pixel(pix, x, y) for x in range(363, 368)]
        if all(40 <= c[0] <= 80 and 25 <= c[1] <= 50 and 65 <= c[2] <= 105 for c in cols):
            rows += 1
    return rows


def wait_or_shoot(predicate, timeout, what, name):
    """wait_until, with a screenshot of the whole screen when it fails."""
    try:
        return wait_until(predicate, timeout, what)
    except AssertionError:
        save(grab(0, 0, 1920, 1080), "real-desktop-%s-failed.png" % name)
        raise


def click(x, y, button=1):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], check=True)


def key(name):
    subprocess.run(["xdotool", "key", name], check=True)


def active_window():
    out = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else None


def mapped_top_windows():
    """Every viewable child of the root window, menus and other
    override-redirect windows included."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""],
                         capture_output=True, text=True).stdout
    return {int(w) for w in out.split()}


def selected_row_y(window):
    """The screen row through the middle of the file that Thunar shows
    selected in its window, found by the selection's colour."""
    x, y, w, h = window_geometry(window)
    pix = grab(x, y, w, h)
    rows = [r for r in range(h) if (lambda c: c[2] > 150 and c[2] > c[0] + 60)(pixel(pix, 60, r))]
    return y + (rows[0] + rows[-1]) // 2 if rows else None


def expected_target():
    """Where the popup belongs in the work area that xfwm4 publishes."""
    x, y, w, h = work_area()
    screen_h = XfceDesktop.screen_height()
    tx = x + w - 396
    if y > 0:
        return (x, y, w, h), (tx, y + 8)
    if y + h < screen_h:
        return (x, y, w, h), (tx, y + h - 548)
    return (x, y, w, h), (tx, y + h - 588)


def glib_quark_leak_allowed(env, work):
    """Under LeakSanitizer: the suite's suppressions plus GLib's own. GTK's
    file chooser makes GLib hold more than 2,048 quarks, and GLib then lets
    its first quark array go on purpose (its look-ups read it without a
    lock). GLib's frames carry no frame pointers, so that report shows
    g_malloc alone and can only be told by GLib's name: hence this run only,
    the one that opens the chooser, not the whole suite."""
    options = env.get("LSAN_OPTIONS", "")
    parts = dict(p.split("=", 1) for p in options.split(":") if "=" in p)
    if "suppressions" not in parts:
        return {}
    combined = os.path.join(work, "lsan.supp")
    with open(parts["suppressions"]) as shared, open(combined, "w") as out:
        out.write(shared.read() + "\nleak:libglib-2.0.so\n")
    parts["suppressions"] = combined
    return {"LSAN_OPTIONS": ":".join("%s=%s" % kv for kv in parts.items())}

class DesktopRun(unittest.TestCase):
    panel = "top"
    logged_in = True

    @classmethod
    def setUpClass(cls):
        Gdk.init([])
        cls.work = tempfile.mkdtemp(prefix="qf-real-desktop-")
        cls.desktop = XfceDesktop(cls.work, panel=cls.panel)
        cls.fakes = FakePrograms(os.path.join(cls.work, "bin"), os.path.join(cls.work, "programs.log"))
        cls.standin = StandIn()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")}
        cls.env.update(QUILLFEN_SERVER_URL=cls.standin.base_url, QUILLFEN_PANEL_PORT=str(port),
                       PATH=cls.fakes.folder + ":" + os.environ["PATH"])
        if cls.logged_in:
            cls.env.update(QUILLFEN_USER="demo", QUILLFEN_PASS="demo")
        cls.env.update(glib_quark_leak_allowed(cls.env, cls.work))
        cls.panel_url = "http://127.0.0.1:%d/" % port
        # Another program on the desktop, whose window offers two files for
        # dragging (opened first: a new window takes the focus).
        files = os.path.join(cls.work, "drag")
        os.makedirs(files)
        cls.drag_files = [os.path.join(files, "yıllık ğüşiöç rapor 2026.txt"), os.path.join(files, "b.txt")]
        for p in cls.drag_files:
            with open(p, "w") as f:
                f.write("veri")
        cls.other_program = Child([PYTHON, os.path.join(HERE, "drag_source.py"), "100", "300"] + cls.drag_files,
                                  workdir=cls.work)
        cls.other_program.wait_line("^READY$")
        cls.program = Child([BINARY], env=cls.env, workdir=cls.work)
        cls.program.wait_line(r"\[POPUP-POS\]", stream="err", timeout=30)
        cls.indicator = wait_until(lambda: indicator_of(cls.program.proc.pid), 15, "the program's indicator")
        # The page loads in the hidden popup; give it the moment it takes.
        if cls.logged_in:
            wait_until(lambda: any("/api/auth/status" == r["path"] for r in cls.standin.control("requests")), 15,
                       "the page's start-up check")
            time.sleep(1.0)
        else:
            time.sleep(3.0)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.other_program.stop()
        cls.standin.stop()
        cls.desktop.stop()

    def popup_visible(self):
        return visible_windows(POPUP_NAME)

    def toggle(self):
        self.indicator.click(TITLES[0])

    def show_popup(self):
        if not self.popup_visible():
            self.toggle()
        return wait_until(self.popup_visible, 10, "the popup shown")[0]

    def hide_popup(self):
        if self.popup_visible():
            self.toggle()
        wait_until(lambda: not self.popup_visible(), 10, "the popup hidden")

    def check_placement(self):
        area, (tx, ty) = expected_target()
        line = "[POPUP-POS] geom=(%d,%d,%dw,%dh) target=(%d,%d)\n" % (area + (tx, ty))
        self.assertIn(line, self.program.err())
        window = self.show_popup()
        wait_until(lambda: window_geometry(window)[:2] == (tx, ty), 5,
                   "the popup at %r (it is at %r)" % ((tx, ty), window_geometry(window)))
        self.hide_popup()


class TopPanel(DesktopRun):
    panel = "top"

    def test_1_first_show_paints_the_page_at_once_under_the_panel(self):
        _, (tx, ty) = expected_target()
        before = pixel(grab(tx + 2, ty + 2, 1, 1), 0, 0)
        clicked = time.monotonic()
        self.toggle()
        samples = []
        while time.monotonic() - clicked < 10:
            rgb = pixel(grab(tx + 2, ty + 2, 1, 1), 0, 0)
            samples.append((time.monotonic() - clicked, rgb))
            if page_dark(rgb) and rgb != before:
                break
            time.sleep(0.01)
        shot = save(grab(tx, ty, 380, 540), "real-desktop-first-show.png")
        shown = [(t, rgb) for t, rgb in samples if rgb != before]
        self.assertTrue(shown, "the popup never appeared at %d,%d" % (tx, ty))
        first_t, first_rgb = shown[0]
        dark_t = shown[-1][0]
        print("\nfirst show: window after %.3f s, page dark after %.3f s" % (first_t, dark_t), file=sys.stderr)
        self.assertTrue(page_dark(first_rgb), "the first frame is the page's dark colour, not %r (see %s)"
                        % (first_rgb, shot))
        self.assertLessEqual(dark_t - first_t, FIRST_PAINT_LIMIT)
        self.assertEqual(window_geometry(self.popup_visible()[0])[:2], (tx, ty))
        self.check_placement()

    def test_2_main_view_fits_with_activity_and_a_drop(self):
        _, (tx, ty) = expected_target()
        self.show_popup()
        # Pressed in another program's window, the drag takes the focus from
        # the popup, which stays open for it.
        drag(250, 400, tx + 190, ty + 250)
        try:
            wait_until(lambda: os.path.exists(os.path.join(self.standin.data, "b.txt")), 20, "the drop's upload")
        except AssertionError:
            save(grab(0, 0, 1920, 1080), "real-desktop-drop-failed.png")
            raise
        # The page polls for drops every 3 s.
        time.sleep(4)
        self.assertTrue(self.popup_visible(), "a drag onto the popup keeps it open")
        pix = grab(tx, ty, 380, 540)
        shot = save(pix, "real-desktop-main-view.png")
        self.assertEqual(scrollbar_rows(pix), 0, "the main view shows no scroll bar (see %s)" % shot)

    def test_3_escape_hides(self):
        window = self.show_popup()
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_until(lambda: not self.popup_visible(), 5, "the popup hidden by Escape")

    def test_4_a_click_elsewhere_hides_and_the_toggle_right_after_keeps_it_hidden(self):
        for toggle_after in (False, True):
            window = self.show_popup()
            subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], check=True, timeout=10)
            # Another program's window.
            subprocess.run(["xdotool", "mousemove", "250", "400", "click", "1"], check=True)
            wait_until(lambda: not self.popup_visible(), 5, "the popup hidden by a click elsewhere")
            if toggle_after:
                # As the menu's toggle clicked to close the popup arrives.
                self.toggle()
                time.sleep(1.0)
                self.assertEqual(self.popup_visible(), [], "the toggle does not show it again at once")
            # A toggle a moment later shows it again.
            time.sleep(1.6)
        self.show_popup()
        self.hide_popup()

    def popup_at(self, point):
        _, (tx, ty) = expected_target()
        return tx + point[0], ty + point[1]

    def shown_and_focused(self):
        window = self.show_popup()
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], check=True, timeout=10)
        return window

    def assert_stays_and_takes_the_focus_back(self, window, after):
        time.sleep(1.0)
        self.assertTrue(self.popup_visible(), "the popup stays open after %s" % after)
        wait_until(lambda: active_window() == window, 3, "the focus back at the popup after %s" % after)

    def assert_fits(self, name):
        _, (tx, ty) = expected_target()
        pix = grab(tx, ty, 380, 540)
        shot = save(pix, "real-desktop-%s.png" % name)
        self.assertEqual(scrollbar_rows(pix), 0, "the main view shows no scroll bar (see %s)" % shot)

    def open_chooser(self):
        """Clicks the drop zone and waits for the page's file chooser to have
        the focus. The program's GTK thread builds the chooser and waits
        meanwhile on gvfs, which starts its backends for the first one. A
        chooser that comes later than the wait is closed all the same, so
        that it does not cover the popup in the cases after."""
        click(*self.popup_at(ZONE_TITLE))
        seen = []
        self.addCleanup(lambda: self.close_chooser(late=not seen))
        try:
            chooser = wait_until(lambda: visible_windows(CHOOSER_NAME), CHOOSER_DEADLINE, "the file chooser")[0]
        except AssertionError:
            self.fail("no file chooser %d s after the click; the program's GTK thread:\n%s"
                      % (CHOOSER_DEADLINE, main_thread_stack(self.program.proc.pid)))
        seen.append(chooser)
        wait_until(lambda: active_window() == chooser, 5, "the file chooser focused")
        return chooser

    def close_chooser(self, late):
        if late:
            try:
                wait_until(lambda: visible_windows(CHOOSER_NAME), LATE_CHOOSER_WAIT, "a late file chooser")
            except AssertionError:
                return
        if not visible_windows(CHOOSER_NAME):
            return
        # A message of the chooser's own (a path it cannot open) holds it
        # until answered; then it is closed as its window manager closes it,
        # which cancels the page's request (a window destroyed from outside
        # leaves the request unanswered).
        key("Escape")
        for chooser in visible_windows(CHOOSER_NAME):
            subprocess.run([WM_CLOSE, str(chooser)])
        wait_until(lambda: not visible_windows(CHOOSER_NAME), 10, "the file chooser closed")

    def test_5a_the_file_chooser_leaves_the_popup_open(self):
        chosen = os.path.join(self.work, "secilen dosya.txt")
        with open(chosen, "w") as f:
            f.write("seçildi")
        window = self.shown_and_focused()
        # Cancelled.
        self.open_chooser()
        key("Escape")
        wait_until(lambda: not visible_windows(CHOOSER_NAME), 5, "the chooser closed")
        self.assert_stays_and_takes_the_focus_back(window, "a cancelled chooser")
        # A file picked, by its path typed in the location field.
        self.open_chooser()
        # Ctrl+L opens the location field and gives it the focus as it takes
        # the key, so that all of the path typed after it reaches the field
        # (a "/" typed at the list opens the field too, but the keys that come
        # before the field has the focus are lost).
        key("ctrl+l")
        key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "30", chosen], check=True)
        time.sleep(0.5)
        key("Return")
        wait_or_shoot(lambda: not visible_windows(CHOOSER_NAME), 5, "the chooser closed on the file", "chooser-pick")
        self.assert_stays_and_takes_the_focus_back(window, "a file picked")
        self.assert_fits("selection")
        # A text field keeps a menu of cut, copy and paste alone.
        before = mapped_top_windows()
        click(*self.popup_at(TARGET_FOLDER_FIELD), button=3)
        wait_until(lambda: mapped_top_windows() - before, 5, "the text field's menu")
        time.sleep(0.5)
        menu = max(mapped_top_windows() - before, key=lambda w: window_geometry(w)[2] * window_geometry(w)[3])
        mx, my, mw, mh = window_geometry(menu)
        shot = save(grab(mx, my, mw, mh), "real-desktop-text-field-menu.png")
        self.assertLess(mh, 130, "three items, not the web view's whole menu (see %s)" % shot)
        key("Escape")
        wait_until(lambda: menu not in mapped_top_windows(), 5, "the menu closed")
        self.assertTrue(self.popup_visible(), "the popup stays open under its text field's menu")
        # The selection is there to upload.
        click(*self.popup_at(UPLOAD_BUTTON_WITH_A_SELECTION))
        wait_until(lambda: os.path.exists(os.path.join(self.standin.data, "secilen dosya.txt")), 15,
                   "the chosen file uploaded")
        # And the rules of a popup hold again.
        key("Escape")
        wait_until(lambda: not self.popup_visible(), 5, "the popup hidden by Escape after the chooser")

    def start_thunar(self, folder):
        settings = os.path.join(os.environ["HOME"], ".config/xfce4/xfconf/xfce-perchannel-xml")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "thunar.xml"), "w") as f:
            f.write(THUNAR_SETTINGS)
        thunar = Child(["thunar", folder], env=dict(os.environ, NO_AT_BRIDGE="1"), workdir=self.work)
        self.addCleanup(thunar.stop)
        window = wait_until(lambda: visible_windows("^%s - " % os.path.basename(folder)), 20, "Thunar's window")[0]
        subprocess.run(["xdotool", "windowmove", "--sync", str(window), "500", "200"], check=True, timeout=10)
        time.sleep(1.0)
        return window

    def select_in_thunar(self, thunar):
        """Selects the folder's one file; gives the point to drag it from."""
        subprocess.run(["xdotool", "windowactivate", "--sync", str(thunar)], check=True, timeout=10)
        key("ctrl+a")
        row = wait_until(lambda: selected_row_y(thunar), 5, "the file selected in Thunar")
        return window_geometry(thunar)[0] + 80, row

    def drag_onto_popup(self, start, name):
        drag(*start, *self.popup_at((190, 300)))
        wait_or_shoot(lambda: os.path.exists(os.path.join(self.standin.data, name)), 20, "the drop's upload",
                      "thunar-drop")
        os.remove(os.path.join(self.standin.data, name))

    def test_5b_after_a_drop_from_thunar_a_click_on_it_and_escape_hide_the_popup(self):
        folder = os.path.join(self.work, "thunar-files")
        os.makedirs(folder)
        with open(os.path.join(folder, "rapor.txt"), "w") as f:
            f.write("veri")
        # Closed while the user goes to Thunar, whatever the case before left.
        self.hide_popup()
        thunar = self.start_thunar(folder)
        start = self.select_in_thunar(thunar)
        # Opened over Thunar as a user does, from the tray.
        window = self.show_popup()
        self.drag_onto_popup(start, "rapor.txt")
        self.assert_stays_and_takes_the_focus_back(window, "a drop")
        tx, ty, tw, th = window_geometry(thunar)
        click(tx + tw // 2, ty + th - 60)
        wait_or_shoot(lambda: not self.popup_visible(), 5, "the popup hidden by a click on Thunar after a drop",
                      "thunar-click")
        time.sleep(1.6)
        window = self.show_popup()
        self.drag_onto_popup(start, "rapor.txt")
        self.assert_stays_and_takes_the_focus_back(window, "a drop")
        key("Escape")
        wait_until(lambda: not self.popup_visible(), 5, "the popup hidden by Escape after a drop")

    def test_5c_the_main_view_fits_during_an_upload_and_with_a_long_log(self):
        _, (tx, ty) = expected_target()
        for i in range(30):
            self.standin.control("push", {"event": {"timestampEpoch": int(time.time() * 1000), "action": "UPLOAD",
                                                    "message": "demo dosya yükledi %d" % i}})
        self.standin.control("slow-put", {"bytesPerSec": 64 * 1024})
        big = os.path.join(self.work, "drag", "büyük.bin")
        with open(big, "wb") as f:
            f.write(b"\0" * (512 * 1024))
        # Opened before the popup: a new window takes the focus.
        source = Child([PYTHON, os.path.join(HERE, "drag_source.py"), "100", "650", big], workdir=self.work)
        self.addCleanup(source.stop)
        source.wait_line("^READY$")
        self.show_popup()
        stored = os.path.join(self.standin.data, "büyük.bin")
        size = lambda: os.path.getsize(stored) if os.path.exists(stored) else 0  # noqa: E731
        try:
            drag(250, 750, tx + 190, ty + 250)
            # The page polls for drops every 3 s, then follows the upload.
            time.sleep(4)
            self.assertLess(size(), 512 * 1024, "still uploading")
            self.assert_fits("uploading")
        finally:
            self.standin.control("slow-put", {"bytesPerSec": 0})
        wait_or_shoot(lambda: size() == 512 * 1024, 30, "the upload's end", "slow-upload")
        time.sleep(4)
        self.assert_fits("after-upload")

    def test_6_showing_the_popup_checks_the_connection(self):
        self.hide_popup()
        before = len(self.standin.requests("/api/auth/status"))
        self.show_popup()
        wait_until(lambda: len(self.standin.requests("/api/auth/status")) > before, 5,
                   "a check as the popup shows")
        self.hide_popup()

    def test_7_a_second_start_shows_the_running_popup(self):
        self.hide_popup()
        second = Child([BINARY], env=self.env, workdir=tempfile.mkdtemp(dir=self.work))
        try:
            status = second.proc.wait(15)
        except subprocess.TimeoutExpired:
            second.stop()
            self.fail("the second start keeps running\n" + second.err())
        self.assertEqual(status, 0, second.err())
        lines = [l for l in second.err().splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"\[tray\] Quillfen Toolbox bu ekranda zaten çalışıyor; onun penceresi gösterildi\.$")
        wait_until(self.popup_visible, 5, "the running one's popup")
        # Shown stays shown: a further start does not hide it.
        again = Child([BINARY], env=self.env, workdir=tempfile.mkdtemp(dir=self.work))
        self.assertEqual(again.proc.wait(15), 0)
        time.sleep(0.5)
        self.assertTrue(self.popup_visible())
        self.hide_popup()
        # The panel alone is no tray: it runs beside the tray.
        serve_env = dict(self.env, QUILLFEN_PANEL_PORT="0")
        serve = Child([BINARY, "serve"], env=serve_env, workdir=tempfile.mkdtemp(dir=self.work))
        try:
            serve.wait_line(r"^Panel: +http://127\.0\.0\.1:\d+/$")
        finally:
            serve.stop()

    def test_8_no_context_menu_of_the_web_view(self):
        self.shown_and_focused()
        x, y = self.popup_at(LOGO)
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        # The logo answers the hover with a transition of its own.
        beside = settled(x + 4, y + 4, 120, 120)
        before = mapped_top_windows()
        subprocess.run(["xdotool", "click", "3"], check=True)
        time.sleep(1.0)
        after = grab(x + 4, y + 4, 120, 120)
        shot = save(after, "real-desktop-right-click.png")
        self.assertEqual(mapped_top_windows() - before, set(), "a window appeared on the right-click (see %s)" % shot)
        self.assertEqual(after.get_pixels(), beside.get_pixels(), "something drew beside the pointer (see %s)" % shot)
        key("Escape")
        self.assertFalse(os.path.exists(os.path.join(os.environ["HOME"], "logo.png")))

    def test_9_quits_quietly(self):
        said = len(self.program.err())
        self.indicator.click(TITLES[5])
        self.assertEqual(self.program.proc.wait(15), 0)
        self.assertEqual(glib_complaints(self.program.err()[said:]), [])


class BottomPanel(DesktopRun):
    panel = "bottom"

    def test_placement_above_the_panel(self):
        self.check_placement()


class NoPanel(DesktopRun):
    panel = None

    def test_placement_as_without_a_desktop(self):
        self.assertEqual(expected_target()[1], (1524, 492))
        self.check_placement()


def red_pixels(pix):
    """Pixels in the page's error red (#f87171), as its text draws it."""
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    count = 0
    for y in range(pix.get_height()):
        row = y * stride
        for x in range(pix.get_width()):
            r, g, b = data[row + x * n: row + x * n + 3]
            if r > 200 and 80 < g < 140 and 80 < b < 140:
                count += 1
    return count


class LoggedOut(DesktopRun):
    panel = "top"
    logged_in = False

    def test_a_drop_on_the_login_card_is_refused_at_once(self):
        _, (tx, ty) = expected_target()
        self.show_popup()
        time.sleep(1.0)
        before = red_pixels(grab(tx, ty, 380, 540))
        drag(250, 400, tx + 190, ty + 250)
        key = panel_key(self.panel_url)

        def outcome():
            status, body = http_get(self.panel_url + "api/native-drop", headers={"X-Tray-Api-Key": key})
            snapshot = json.loads(body) if status == 200 else {}
            return snapshot if snapshot.get("kind") == "upload" else None
        snapshot = wait_until(outcome, 10, "the drop's outcome")
        self.assertEqual(snapshot["text"], "Yüklemek için önce giriş yapın")
        self.assertEqual(snapshot["count"], 0)
        self.assertEqual(sorted(snapshot["paths"]), sorted(self.drag_files))

        # The page, on its login card, polls every 3 s and shows it in red
        # on the line under the card.
        def shown():
            return red_pixels(grab(tx, ty, 380, 540)) > before + 150
        try:
            wait_until(shown, 8, "the refusal under the login card")
        finally:
            save(grab(tx, ty, 380, 540), "real-desktop-logged-out-drop.png")
        self.assertTrue(self.popup_visible())
        self.assertEqual([r for r in self.standin.control("requests") if r["method"] == "PUT"], [])
        self.assertEqual(os.listdir(self.standin.data), [])


if __name__ == "__main__":
    if not BINARY or not WM_CLOSE:
        sys.exit("QF_BINARY and QF_WM_CLOSE must name the built programs")
    unittest.main(verbosity=2)
