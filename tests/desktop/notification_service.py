#!/usr/bin/python3
"""A desktop notification service for tests: owns org.freedesktop.Notifications
on the session bus and records every notification on stdout ("READY", then
"NOTIFY <json>" per Notify call, with id, app_name, app_icon, summary,
body, actions and expire_timeout; "CLOSE <id>" per CloseNotification call). A test chooses a notification's action as a user would through the
extra method InvokeAction(id, key) of org.quillfen.Test at the same path,
which emits ActionInvoked and then NotificationClosed, as servers do."""

import itertools
import json

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node>
<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
<interface name="org.quillfen.Test">
  <method name="InvokeAction"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
</interface>
</node>"""

ids = itertools.count(1)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, _, icon, summary, body, actions, _, expire = params.unpack()
        nid = next(ids)
        print("NOTIFY", json.dumps({"id": nid, "app_name": app, "app_icon": icon, "summary": summary, "body": body,
                                    "actions": actions, "expire_timeout": expire}, ensure_ascii=False), flush=True)
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        nid, = params.unpack()
        print("CLOSE", nid, flush=True)
        conn.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "quillfen-tests", "1", "1.2")))
    elif method == "InvokeAction":
        nid, key = params.unpack()
        conn.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (nid, key)))
        conn.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
        invocation.return_value(None)
    else:
        invocation.return_value(None)


def on_bus(conn, name):
    for info in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        conn.register_object(PATH, info, on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *_: print("READY", flush=True), lambda *_: print("LOST", flush=True))
GLib.MainLoop().run()
