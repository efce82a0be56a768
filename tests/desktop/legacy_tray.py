#!/usr/bin/python3
"""The mark of a legacy (XEmbed) system tray on the screen, for tests: owns the
_NET_SYSTEM_TRAY_S<screen> selection and prints "READY" once it does. It docks
nothing; a program that looks for a tray only sees that one is there."""

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

owner = Gtk.Invisible()
owner.realize()
screen = Gdk.Screen.get_default()
selection = Gdk.Atom.intern("_NET_SYSTEM_TRAY_S%d" % screen.get_number(), False)
if not Gdk.selection_owner_set(owner.get_window(), selection, Gdk.CURRENT_TIME, False):
    raise SystemExit("could not own the tray selection")
print("READY", flush=True)
Gtk.main()
