"""A real desktop for the tests, as a user has it: the xfwm4 window manager,
xfce4-panel with its systray plugin (a StatusNotifier host) at the top or the
bottom of the screen, or no panel at all, and the xfce4-notifyd notification
daemon. Runs inside run_isolated.sh, so HOME, the X server and the session
bus are the test's own."""

import os
import subprocess
import time

from desktop_harness import Child, name_has_owner, wait_until

NOTIFYD = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"
PANEL_SIZE = 26

# One panel with the systray alone; "p=6" is the top edge, "p=10" the bottom.
PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=%d;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
"""


def work_area():
    """(x, y, width, height) that the window manager leaves to windows."""
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout
    if "=" not in out:
        return None
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()[:4]]
    return tuple(values) if len(values) == 4 else None


class XfceDesktop:
    """Starts the window manager, the panel (`panel` "top", "bottom" or None)
    and the notification daemon in the order a login does; stop() ends them."""

    def __init__(self, workdir, panel="top", notifications=True):
        self.children = []
        self.workdir = workdir
        if panel:
            folder = os.path.join(os.environ["HOME"], ".config/xfce4/xfconf/xfce-perchannel-xml")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
                f.write(PANEL_XML % (6 if panel == "top" else 10, PANEL_SIZE))
        self._start(["xfwm4", "--compositor=off"])
        wait_until(lambda: work_area() is not None, 15, "the window manager's work area")
        if panel:
            self._start(["xfce4-panel"])
            wait_until(lambda: name_has_owner("org.kde.StatusNotifierWatcher"), 20, "the systray plugin's watcher")
            wait_until(lambda: work_area()[3] < self.screen_height(), 15, "the panel's strut in the work area")
        if notifications:
            self._start([NOTIFYD])
            wait_until(lambda: name_has_owner("org.freedesktop.Notifications"), 15, "the notification daemon")

    @staticmethod
    def screen_height():
        out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout
        return int(out.split()[1])

    def _start(self, argv):
        child = Child(argv, env=dict(os.environ, NO_AT_BRIDGE="1"), workdir=self.workdir)
        self.children.append(child)
        return child

    def stop(self):
        for child in reversed(self.children):
            child.stop()
