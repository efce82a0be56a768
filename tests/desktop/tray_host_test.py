#!/usr/bin/python3
"""The program in tray mode on desktops that may have no tray to show its
icon (run through run_isolated.sh, one class per run, since what a class
sets up is seen by the whole bus and screen):

- NoTrayHost: no StatusNotifier host and no legacy tray: ten seconds after
  start one log line and one desktop notification say so with the panel's
  address, and the notification's action opens the panel in the browser;
  a host that comes later still gets the icon.
- LateTrayHost: the host comes 3 s after start, as at a login where both
  start together: nothing is said.
- LegacyTray: no host on the bus, but a legacy tray on the screen: nothing
  is said.
- NoNotificationService: no tray and nobody to show notifications: the log
  line alone, without complaints.

Each ends through the quit item, which must leave no GTK critical or
warning behind."""

import json
import os
import socket
import sys
import tempfile
import time
import unittest

from gi.repository import Gio, GLib

from desktop_harness import (PYTHON, HERE, TITLES, Child, Indicator, FakePrograms,  # noqa: E402
                             glib_complaints, indicator_of, name_is_activatable, panel_page_drawn,
                             visible_windows, wait_until, window_geometry)

BINARY = os.environ.get("QF_BINARY", "")
ARTIFACTS = os.environ.get("QF_ARTIFACTS") or tempfile.mkdtemp(prefix="qf-desktop-artifacts-")
GRACE = 10.0
NOTICE = "Sistem tepsisi bulunamadı, Quillfen Toolbox simgesi gösterilemiyor. Panel tarayıcıda açılabilir: "


class TrayHostRun(unittest.TestCase):
    """Starts the chosen companions, then the program; its tests run in name
    order and the last one quits."""

    notification_service = True
    legacy_tray = False

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qf-tray-host-")
        cls.fakes = FakePrograms(os.path.join(cls.work, "bin"), os.path.join(cls.work, "programs.log"))
        cls.companions = []
        cls.notifications = cls.companion("notification_service.py") if cls.notification_service else None
        if cls.legacy_tray:
            cls.companion("legacy_tray.py")
        cls.watcher = None
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")}
        env.update(QUILLFEN_SERVER_URL="http://127.0.0.1:9", QUILLFEN_PANEL_PORT=str(port),
                   PATH=cls.fakes.folder + ":" + os.environ["PATH"])
        cls.panel_url = "http://127.0.0.1:%d/" % port
        cls.started = time.monotonic()
        cls.program = Child([BINARY], env=env, workdir=cls.work)

    @classmethod
    def companion(cls, script):
        child = Child([PYTHON, os.path.join(HERE, script)], workdir=cls.work)
        child.wait_line("^READY$")
        cls.companions.append(child)
        return child

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        for child in cls.companions:
            child.stop()

    def notified(self):
        if not self.notifications:
            return []
        return [json.loads(line[len("NOTIFY "):]) for line in self.notifications.out().splitlines()
                if line.startswith("NOTIFY ")]

    def withdrawn(self):
        if not self.notifications:
            return []
        return [int(line.split()[1]) for line in self.notifications.out().splitlines() if line.startswith("CLOSE ")]

    def notice_lines(self):
        return [line for line in self.program.err().splitlines() if "[tray] Sistem tepsisi" in line]

    def wait_past_grace(self):
        """Until a little after the moment the program decides."""
        time.sleep(max(0.0, self.started + GRACE + 2.0 - time.monotonic()))

    def assert_nothing_said_past_grace(self):
        """Once the program has decided: neither a notification nor a log line."""
        self.wait_past_grace()
        self.assertEqual(self.notified(), [])
        self.assertEqual(self.notice_lines(), [])

    def start_watcher(self):
        type(self).watcher = self.companion("sn_watcher.py")

    def registered_indicator(self):
        m = self.watcher.wait_line(r"^REGISTERED (:[\d.]+)/")
        return Indicator(m.group(1))

    def test_9_quit_leaves_no_gtk_complaint(self):
        if not self.watcher:
            self.start_watcher()
        said_before = len(self.program.err())
        self.registered_indicator().click(TITLES[5])
        self.assertEqual(self.program.proc.wait(15), 0, self.program.err()[-2000:])
        self.assertEqual(glib_complaints(self.program.err()[said_before:]), [], "a quiet quit")


class NoTrayHost(TrayHostRun):
    def test_1_popup_chosen_before_it_was_built_shows_the_page(self):
        # Without a host the hidden popup is built a moment after start; a
        # toggle that comes first builds it and the page follows its address.
        ind = wait_until(lambda: indicator_of(self.program.proc.pid), 30, "the indicator on the bus")
        if "[POPUP-POS]" in self.program.err():
            self.skipTest("the popup was built before the menu could be reached (a slow start)")
        ind.click(TITLES[0])
        window = wait_until(lambda: visible_windows("^Quillfen Toolbox$"), 10, "popup shown")[0]
        x, y, w, h = window_geometry(window)
        shot = os.path.join(ARTIFACTS, "popup-early.png")
        wait_until(lambda: panel_page_drawn(x, y, w, h, shot), 30, "the panel page in the popup (see %s)" % shot)
        ind.click(TITLES[0])
        wait_until(lambda: not visible_windows("^Quillfen Toolbox$"), 10, "popup hidden")

    def test_2_one_notice_after_the_grace_period(self):
        note = wait_until(self.notified, GRACE + 15, "a notification")[0]
        self.assertGreaterEqual(time.monotonic() - self.started, GRACE)
        self.assertEqual(note["app_name"], "Quillfen Toolbox")
        self.assertEqual(note["summary"], "Quillfen Toolbox")
        self.assertEqual(note["body"], NOTICE + self.panel_url)
        # One button, the program's icon, no expiry: a user without a tray has
        # no other trace of the program.
        self.assertEqual(note["actions"], ["open", "Paneli Aç"])
        self.assertEqual(note["expire_timeout"], 0)
        self.assertTrue(note["app_icon"].endswith(".png") and os.path.isfile(note["app_icon"]), note["app_icon"])
        self.assertEqual(len(self.notice_lines()), 1)
        self.assertTrue(self.notice_lines()[0].endswith("[tray] " + NOTICE + self.panel_url), self.notice_lines())
        time.sleep(1.5)
        self.assertEqual(len(self.notified()), 1, "one notification only")
        self.assertEqual(len(self.notice_lines()), 1, "one log line only")

    def test_3_its_action_opens_the_panel_in_the_browser(self):
        note = self.notified()[0]
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.quillfen.Test",
                      "InvokeAction", GLib.Variant("(us)", (note["id"], "open")), None, Gio.DBusCallFlags.NONE,
                      5000, None)
        wait_until(lambda: "xdg-open " + self.panel_url in self.fakes.calls(), 10, "xdg-open with the panel")

    def test_4_a_host_that_comes_later_gets_the_icon(self):
        self.start_watcher()
        self.assertEqual(self.registered_indicator().prop("Status"), "Active")


class NoticeWithdrawn(TrayHostRun):
    """The notice is taken back once it is no longer true, and at the end:
    one run per way, a tray host that comes or a termination signal."""

    by = "host"

    def test_1_notice_withdrawn(self):
        note = wait_until(self.notified, GRACE + 15, "a notification")[0]
        self.assertEqual(self.withdrawn(), [])
        if self.by == "host":
            self.start_watcher()
            self.registered_indicator()
        else:
            self.program.proc.send_signal(15)
            self.assertEqual(self.program.proc.wait(15), 0)
        wait_until(lambda: self.withdrawn() == [note["id"]], 10, "the notice withdrawn")

    def test_9_quit_leaves_no_gtk_complaint(self):
        if self.by == "host":
            super().test_9_quit_leaves_no_gtk_complaint()


class NoticeWithdrawnAtQuit(NoticeWithdrawn):
    by = "signal"


class LateTrayHost(TrayHostRun):
    def test_1_a_host_within_the_grace_period_leaves_nothing_to_say(self):
        time.sleep(max(0.0, self.started + 3.0 - time.monotonic()))
        self.start_watcher()
        self.registered_indicator()
        self.assert_nothing_said_past_grace()


class LegacyTray(TrayHostRun):
    legacy_tray = True

    def test_1_a_legacy_tray_shows_the_icon_so_nothing_is_said(self):
        self.assert_nothing_said_past_grace()


class NoNotificationService(TrayHostRun):
    notification_service = False

    def test_1_the_log_line_alone_without_complaints(self):
        if name_is_activatable("org.freedesktop.Notifications"):
            self.skipTest("the bus would start a notification service here")
        wait_until(self.notice_lines, GRACE + 15, "the log line")
        time.sleep(1.5)
        self.assertEqual(len(self.notice_lines()), 1)
        self.assertEqual(glib_complaints(self.program.err()), [])


if __name__ == "__main__":
    if not BINARY:
        sys.exit("QF_BINARY must name the built program")
    unittest.main(verbosity=2)
