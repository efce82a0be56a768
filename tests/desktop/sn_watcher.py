#!/usr/bin/python3
"""A StatusNotifierWatcher for tests and the tray benchmark: owns
org.kde.StatusNotifierWatcher on the session bus, records the items that
register and says so on stdout ("READY", then "REGISTERED <bus name><object
path> <seconds>" per item, the seconds read from CLOCK_MONOTONIC the moment
the call arrives, so a benchmark can compare them with its own exec time)."""

import time

from gi.repository import Gio, GLib

IFACE = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        at = time.monotonic()
        arg = params.unpack()[0]
        # Indicators pass either a bus name or just their object path.
        item = sender + arg if arg.startswith("/") else arg
        if item not in items:
            items.append(item)
        conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        print("REGISTERED", item, "%.6f" % at, flush=True)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    return {
        "RegisteredStatusNotifierItems": GLib.Variant("as", items),
        "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
        "ProtocolVersion": GLib.Variant("i", 0),
    }[name]


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object(PATH, info, on_call, on_get, None)


Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *_: print("READY", flush=True), lambda *_: print("LOST", flush=True))
GLib.MainLoop().run()
