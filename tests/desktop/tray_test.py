#!/usr/bin/python3
"""The tray on a real X server and D-Bus session (run through
run_isolated.sh): the indicator and its menu over D-Bus, the popup window,
tooltips, the menu's actions and a real drag of two files onto the popup.

Each class runs one tray from start to quit; its tests run in name order."""

import json
import os
import signal
import socket
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from desktop_harness import (PYTHON, HERE, TITLES, Child, Indicator, StandIn, drag,  # noqa: E402
                             FakePrograms, glib_complaints, http_get, name_has_owner, panel_key,
                             panel_page_drawn, screen_size, thread_stacks, visible_windows, wait_until,
                             window_geometry)

DRIVER = os.environ.get("QF_TRAY_DRIVER", "")
WM_CLOSE = os.environ.get("QF_WM_CLOSE", "")
BINARY = os.environ.get("QF_BINARY", "")
ARTIFACTS = os.environ.get("QF_ARTIFACTS") or tempfile.mkdtemp(prefix="qf-desktop-artifacts-")
POPUP_NAME = "^Quillfen Toolbox$"

TITLE_START = "Quillfen Toolbox"
TITLE_CONFIRMED = "Quillfen Toolbox · Bağlı (Doğrulandı)"
TITLE_REFUSED = "Quillfen Toolbox · Kimlik doğrulanmadı"


def popup_target():
    w, h = screen_size()
    return w - 396, h - 588


class TrayRun(unittest.TestCase):
    """Starts the stand-in, fake external programs and one tray."""

    token = False          # start the tray with a session
    watcher_first = True   # start the tray host before the tray

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qf-tray-")
        cls.fakes = FakePrograms(os.path.join(cls.work, "bin"), os.path.join(cls.work, "programs.log"))
        cls.standin = StandIn()
        cls.watcher = Child([PYTHON, os.path.join(HERE, "sn_watcher.py")], workdir=cls.work) \
            if cls.watcher_first else None
        if cls.watcher:
            cls.watcher.wait_line("^READY$")
        env = dict(os.environ, QF_TEST_SERVER_URL=cls.standin.base_url,
                   PATH=cls.fakes.folder + ":" + os.environ["PATH"])
        cls.driver, cls.panel_url = cls.launch(env)
        # The popup is built hidden at start; its position line says GTK runs.
        cls.driver.wait_line(r"\[POPUP-POS\]", stream="err")

    @classmethod
    def launch(cls, env):
        """Starts the tray; returns the child and the panel URL."""
        if cls.token:
            env["QF_TEST_TOKEN"] = cls.standin.login()
        driver = Child([DRIVER], env=env, workdir=cls.work)
        return driver, driver.wait_line(r"^PANEL (\S+)$").group(1)

    @classmethod
    def tearDownClass(cls):
        cls.driver.stop()
        if cls.watcher:
            cls.watcher.stop()
        cls.standin.stop()

    @classmethod
    def indicator(cls):
        if "_indicator" not in cls.__dict__:  # not a parent class's tray
            m = cls.watcher.wait_line(r"^REGISTERED (:[\d.]+)/")
            cls._indicator = Indicator(m.group(1))
        return cls._indicator

    def page_loads(self):
        return int(http_get(self.panel_url + "__test/page-loads")[1])

    def popup_visible(self):
        return visible_windows(POPUP_NAME)

    def quit_and_check_exit(self, ask=None):
        home = os.environ["HOME"]
        port = self.standin.base_url.rsplit(":", 1)[1]
        said_before = len(self.driver.err())
        (ask or (lambda: self.indicator().click(TITLES[5])))()
        try:
            status = self.driver.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.fail("still running after being asked to quit\n%s\n%s" % (self.driver.err()[-3000:],
                                                                     thread_stacks(self.driver.proc.pid)))
        self.assertEqual(status, 0, self.driver.err()[-2000:])
        self.assertEqual(glib_complaints(self.driver.err()[said_before:]), [], "a quiet quit")
        self.assertEqual(self.fakes.calls()[-2:], [
            "fusermount -u -z %s/QuillfenCloud" % home,
            "gio mount -u dav://127.0.0.1:%s/" % port,
        ])
        self.assertEqual(http_get(self.panel_url, 2)[0], 0, "the panel no longer answers")


class LoggedOutTray(TrayRun):
    token = False
    watcher_first = False  # the host appears while the tray already runs

    def test_1_registers_once_a_tray_host_appears(self):
        self.assertFalse(name_has_owner("org.kde.StatusNotifierWatcher"))
        time.sleep(0.5)
        type(self).watcher = Child([PYTHON, os.path.join(HERE, "sn_watcher.py")], workdir=self.work)
        self.watcher.wait_line("^READY$")
        self.indicator()  # waits for the registration
        self.assertEqual(self.indicator().prop("Status"), "Active")

    def test_2_menu_has_six_items_two_separators_and_hides_unmount(self):
        layout = self.indicator().layout()
        kinds = [e["type"] for e in layout]
        self.assertEqual(kinds, ["standard"] * 3 + ["separator"] + ["standard"] * 2 + ["separator", "standard"])
        labels = [e["label"] for e in layout if e["type"] != "separator"]
        self.assertEqual(labels, TITLES)
        visible = [e["visible"] for e in layout if e["type"] != "separator"]
        self.assertEqual(visible, [True, True, True, True, False, True])

    def test_3_icon_is_a_private_png_and_title_the_start_tooltip(self):
        ind = self.indicator()
        self.assertEqual(ind.prop("Title"), TITLE_START)
        folder, name = ind.prop("IconThemePath"), ind.prop("IconName")
        self.assertEqual(os.path.dirname(folder), os.environ["XDG_RUNTIME_DIR"])
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        path = os.path.join(folder, name + ".png")
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        logo = GdkPixbuf.Pixbuf.new_from_file(os.path.join(HERE, "../../src/webui/logo.png"))
        icon = GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertEqual((icon.get_width(), icon.get_height()), (logo.get_width(), logo.get_height()))
        type(self).icon_folder = folder

    def test_4_popup_toggles_at_its_place_without_reloading(self):
        ind = self.indicator()
        tx, ty = popup_target()
        w, h = screen_size()
        self.assertIn("[POPUP-POS] geom=(0,0,%dw,%dh) target=(%d,%d)\n" % (w, h, tx, ty), self.driver.err())
        wait_until(lambda: self.page_loads() == 1, what="the page loaded once at start")
        self.assertEqual(self.popup_visible(), [])

        ind.click(TITLES[0])
        window = wait_until(self.popup_visible, what="popup shown")[0]
        self.assertEqual(window_geometry(window), (tx, ty, 380, 540))

        # The panel page is drawn: its dark background, not a blank view.
        shot = os.path.join(ARTIFACTS, "popup.png")
        wait_until(lambda: panel_page_drawn(tx, ty, 380, 540, shot), 20,
                   "mostly the dark panel background in the popup (see %s)" % shot)

        ind.click(TITLES[0])
        wait_until(lambda: not self.popup_visible(), what="popup hidden")
        ind.click(TITLES[0])
        wait_until(self.popup_visible, what="popup shown again")
        time.sleep(0.5)
        self.assertEqual(self.page_loads(), 1, "toggling never reloads the page")

    def test_5_window_manager_close_hides_the_popup(self):
        window = wait_until(self.popup_visible, what="popup shown")[0]
        subprocess.run([WM_CLOSE, str(window)], check=True)
        wait_until(lambda: not self.popup_visible(), what="popup hidden by close")
        self.indicator().click(TITLES[0])
        self.assertEqual(wait_until(self.popup_visible, what="popup shown after close"), [window])
        self.assertEqual(self.page_loads(), 1)
        self.indicator().click(TITLES[0])
        wait_until(lambda: not self.popup_visible(), what="popup hidden")

    def test_5b_panel_hide_request_hides_the_popup(self):
        hide = self.panel_url + "api/window/hide"
        key = {"X-Tray-Api-Key": panel_key(self.panel_url)}
        self.indicator().click(TITLES[0])
        wait_until(self.popup_visible, what="popup shown")
        self.assertEqual(http_get(hide, headers=key, data=b"")[0], 200)
        wait_until(lambda: not self.popup_visible(), what="popup hidden by the panel")
        self.assertEqual(http_get(hide, headers=key, data=b"")[0], 200, "hiding a hidden popup is fine")
        time.sleep(0.3)
        self.assertEqual(self.popup_visible(), [])

    def test_6_check_item_without_session_changes_nothing(self):
        self.indicator().click(TITLES[1])
        time.sleep(1.5)
        self.assertEqual(self.indicator().prop("Title"), TITLE_START)
        self.assertEqual(self.standin.requests("/api/auth/status"), [])

    def test_7_mount_without_session_only_logs(self):
        self.indicator().click(TITLES[3])
        self.driver.wait_line(r"\[tray\] Mount başarısız: Kullanıcı girişi yapılmamış$", stream="err")
        visible = [e["visible"] for e in self.indicator().layout() if e["type"] != "separator"]
        self.assertEqual(visible, [True, True, True, True, False, True])
        self.assertFalse([p for p in self.fakes.calls() if p.startswith(("rclone", "gio mount dav"))])

    def test_8_browser_item_opens_the_panel(self):
        self.indicator().click(TITLES[2])
        wait_until(lambda: "xdg-open " + self.panel_url in self.fakes.calls(), what="xdg-open run")

    def test_9_quit_unmounts_shuts_the_panel_and_ends(self):
        self.quit_and_check_exit()
        self.assertIn("TRAY-DONE", self.driver.out())
        self.assertFalse(os.path.exists(self.icon_folder), "the icon folder is removed")


class LoggedInTray(TrayRun):
    token = True
    watcher_first = True

    def test_1_start_check_confirms_the_session(self):
        self.indicator().wait_title(TITLE_CONFIRMED)
        self.assertEqual(len(self.standin.requests("/api/auth/status")), 1)

    def test_2_check_item_shows_a_refused_session(self):
        self.standin.control("override", {"method": "GET", "path": "/api/auth/status", "status": 401,
                                          "body": "{}", "times": 1})
        self.indicator().click(TITLES[1])
        self.indicator().wait_title(TITLE_REFUSED)

    def test_3_two_files_dragged_onto_the_popup_are_uploaded(self):
        files = os.path.join(self.work, "drag")
        os.makedirs(files)
        paths = [os.path.join(files, "a b.txt"), os.path.join(files, "ç.txt")]
        for p, text in zip(paths, ("first", "second")):
            with open(p, "w") as f:
                f.write(text)

        self.indicator().click(TITLES[0])
        wait_until(self.popup_visible, what="popup shown")
        source = Child([PYTHON, os.path.join(HERE, "drag_source.py"), "100", "100"] + paths, workdir=self.work)
        try:
            source.wait_line("^READY$")
            tx, ty = popup_target()
            drag(250, 200, tx + 190, ty + 270)

            def uploaded():
                info = json.loads(http_get(self.panel_url + "__test/native-drop")[1])
                return info if info["kind"] == "upload" else None
            info = wait_until(uploaded, 30, "the drop's upload outcome")
        finally:
            source.stop()
        self.assertEqual(info["text"], "2 öğe yüklendi")
        self.assertEqual(info["count"], 2)
        self.assertEqual(info["paths"], paths)
        self.assertEqual(list(info.keys()), ["kind", "text", "count", "ts", "paths"])
        for p, text in zip(paths, ("first", "second")):
            with open(os.path.join(self.standin.data, os.path.basename(p))) as f:
                self.assertEqual(f.read(), text)

    def test_4_mount_and_unmount_swap_the_drive_items(self):
        def visible():
            return [e["visible"] for e in self.indicator().layout() if e["type"] != "separator"]
        gio_url = "dav://127.0.0.1:%s/" % self.standin.base_url.rsplit(":", 1)[1]
        # The fake rclone fails, so the mount goes on with gio, which counts as mounted.
        self.indicator().click(TITLES[3])
        wait_until(lambda: visible() == [True, True, True, False, True, True], what="unmount item shown")
        self.assertIn("gio mount " + gio_url, self.fakes.calls())
        self.assertTrue([p for p in self.fakes.calls() if re.match(r"rclone mount quillfen[0-9a-f]{16}: ", p)])

        before = len(self.fakes.calls())
        self.indicator().click(TITLES[4])
        wait_until(lambda: visible() == [True, True, True, True, False, True], what="mount item back")
        self.assertEqual(self.fakes.calls()[before:], [
            "fusermount -u -z %s/QuillfenCloud" % os.environ["HOME"],
            "gio mount -u " + gio_url,
        ])

    def test_9_quit_unmounts_shuts_the_panel_and_ends(self):
        self.quit_and_check_exit()


class ThemedIconTray(TrayRun):
    """An icon theme that has the program's icon (as the installed package's
    hicolor icons are): the tray names it instead of writing a picture."""

    @classmethod
    def launch(cls, env):
        apps = os.path.join(cls.work, "share", "icons", "hicolor", "48x48", "apps")
        os.makedirs(apps)
        with open(os.path.join(HERE, "../../src/webui/logo.png"), "rb") as src, \
                open(os.path.join(apps, "quillfen-toolbox.png"), "wb") as dst:
            dst.write(src.read())
        system = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
        env["XDG_DATA_DIRS"] = os.path.join(cls.work, "share") + ":" + system
        return super().launch(env)

    def test_1_icon_is_the_themes_by_name(self):
        ind = self.indicator()
        self.assertEqual(ind.prop("IconName"), "quillfen-toolbox")
        self.assertEqual(ind.prop("IconThemePath"), "")
        self.assertFalse([d for d in os.listdir(os.environ["XDG_RUNTIME_DIR"]) if d.startswith("quillfen-toolbox-")],
                         "no private icon folder")

    def test_9_quit_unmounts_shuts_the_panel_and_ends(self):
        self.quit_and_check_exit()


class ProgramInTrayMode(TrayRun):
    """The real program: logs in from the environment at start; a termination
    signal ends it as the quit item does."""

    @classmethod
    def launch(cls, env):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env.update(QUILLFEN_SERVER_URL=cls.standin.base_url, QUILLFEN_USER="demo", QUILLFEN_PASS="demo",
                   QUILLFEN_PANEL_PORT=str(port))
        return Child([BINARY], env=env, workdir=cls.work), "http://127.0.0.1:%d/" % port

    def test_1_logged_in_at_start_and_confirmed_by_the_first_check(self):
        self.driver.wait_line(r"Otomatik giriş başarılı\.$", stream="err")
        self.indicator().wait_title(TITLE_CONFIRMED)
        self.assertEqual(http_get(self.panel_url)[0], 200)

    def test_9_quit_ends_with_status_0(self):
        self.quit_and_check_exit()


class ProgramEndsOnSignal(ProgramInTrayMode):
    """SIGTERM (a session's logout) and SIGINT take the quit item's path:
    the drive unmounted, the panel shut down, status 0. One run per signal."""

    sig = signal.SIGTERM

    def test_1_logged_in_at_start_and_confirmed_by_the_first_check(self):
        self.indicator().wait_title(TITLE_CONFIRMED)

    def test_9_quit_ends_with_status_0(self):
        self.quit_and_check_exit(lambda: self.driver.proc.send_signal(self.sig))


class ProgramEndsOnSigint(ProgramEndsOnSignal):
    sig = signal.SIGINT


if __name__ == "__main__":
    if not DRIVER or not WM_CLOSE or not BINARY:
        sys.exit("QF_TRAY_DRIVER, QF_WM_CLOSE and QF_BINARY must name the built programs")
    unittest.main(verbosity=2)
