#!/usr/bin/python3
"""A window that offers files for dragging, as a file manager does.

    drag_source.py X Y FILE...

Shows a 300x200 window named "qf drag source" at X,Y whose whole area is a
drag source of "text/uri-list" with the files' URIs; prints "READY" once it
is on screen."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gio, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [Gio.File.new_for_path(p).get_uri() for p in sys.argv[3:]]

win = Gtk.Window(title="qf drag source")
win.set_default_size(300, 200)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)


def on_get(widget, context, data, info, time):
    data.set_uris(uris)


box.connect("drag-data-get", on_get)
win.connect("destroy", Gtk.main_quit)
win.show_all()
GLib.timeout_add(300, lambda: print("READY", flush=True) and False)
Gtk.main()
