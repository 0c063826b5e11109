#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's GlobalShortcuts interface on a private session bus.

It owns org.freedesktop.portal.Desktop and serves, at /org/freedesktop/portal/desktop:
  org.freedesktop.portal.GlobalShortcuts  CreateSession, BindShortcuts, ListShortcuts,
                                          signals Activated, Deactivated, ShortcutsChanged
  Request objects (Close, signal Response) and Session objects (Close, signal Closed)
under the standard request and session paths built from the caller's name and tokens.

Tests steer it through com.talvira.test.PortalControl at /com/talvira/test/portal:
  SetCreateMode(s)  "approve" | "decline" | "fail" | "early"
  SetBindMode(s)    "approve" | "empty" | "decline" | "fail" | "early" | "hold"
                    ("early" sends the Response before the method reply; "hold" keeps
                    the request open, like a dialog the user has not answered, until
                    AnswerHeld is called)
  SetTrigger(s)     the trigger_description reported for approved shortcuts
                    (default: "Bound to " + the preferred trigger)
  AnswerHeld(s)     answers every held BindShortcuts request with that bind mode
  Activate(o, s) / Deactivate(o, s)        Activated / Deactivated for session and id
  ChangeShortcuts(o)                       ShortcutsChanged for the session
  CloseSession(o)                          the desktop ends the session (Closed signal)
  Vanish()                                 the portal process exits
  Calls() -> s      every call received so far, as a JSON list
  Sessions() -> s   the open session handles, as a JSON list

Started as `fake_portal.py`; prints "ready" on standard output once the bus name is
owned. It runs until Vanish, SIGTERM, or the bus going away.
"""

import json
import os
import signal
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
CONTROL_PATH = "/com/talvira/test/portal"

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="com.talvira.test.PortalControl">
    <method name="SetCreateMode"><arg type="s" direction="in"/></method>
    <method name="SetBindMode"><arg type="s" direction="in"/></method>
    <method name="SetTrigger"><arg type="s" direction="in"/></method>
    <method name="AnswerHeld"><arg type="s" direction="in"/></method>
    <method name="Activate"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Deactivate"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ChangeShortcuts"><arg type="o" direction="in"/></method>
    <method name="CloseSession"><arg type="o" direction="in"/></method>
    <method name="Vanish"/>
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Sessions"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
SHORTCUTS_IFACE = NODE.lookup_interface("org.freedesktop.portal.GlobalShortcuts")
REQUEST_IFACE = NODE.lookup_interface("org.freedesktop.portal.Request")
SESSION_IFACE = NODE.lookup_interface("org.freedesktop.portal.Session")
CONTROL_IFACE = NODE.lookup_interface("com.talvira.test.PortalControl")

RESPONSE_SUCCESS = 0
RESPONSE_CANCELLED = 1


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


def plain(value):
    """A GLib.Variant (or unpacked value) as something json can write."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Portal:
    def __init__(self, connection, loop):
        self.connection = connection
        self.loop = loop
        self.create_mode = "approve"
        self.bind_mode = "approve"
        self.trigger = None
        self.calls = []
        self.sessions = {}   # session handle -> {"owner", "registration", "shortcuts"}
        self.requests = {}   # request handle -> registration id
        self.held = []       # (request handle, session handle, shortcuts)

    # --- objects ------------------------------------------------------------

    def export_request(self, handle):
        def on_call(conn, sender, path, iface, method, params, invocation):
            self.calls.append({"method": "Request.Close", "sender": sender, "path": path})
            self.drop_request(path)
            self.held = [h for h in self.held if h[0] != path]
            invocation.return_value(None)

        self.requests[handle] = self.connection.register_object(handle, REQUEST_IFACE, on_call, None, None)

    def drop_request(self, handle):
        registration = self.requests.pop(handle, None)
        if registration is not None:
            self.connection.unregister_object(registration)

    def respond(self, handle, owner, code, results):
        if handle not in self.requests:
            return  # closed by the caller meanwhile
        self.connection.emit_signal(owner, handle, "org.freedesktop.portal.Request", "Response",
                                    GLib.Variant("(ua{sv})", (code, results)))
        self.drop_request(handle)

    def export_session(self, handle, owner):
        def on_call(conn, sender, path, iface, method, params, invocation):
            self.calls.append({"method": "Session.Close", "sender": sender, "path": path})
            self.drop_session(path)
            invocation.return_value(None)

        def on_get(conn, sender, path, iface, prop):
            return GLib.Variant("u", 1)

        registration = self.connection.register_object(handle, SESSION_IFACE, on_call, on_get, None)
        self.sessions[handle] = {"owner": owner, "registration": registration, "shortcuts": []}

    def owner_changed(self, conn, sender, path, iface, signal, params):
        name, old, new = params.unpack()
        if not new:
            # Like the real portal: a client that leaves the bus loses its sessions.
            for handle in [h for h, s in self.sessions.items() if s["owner"] == name]:
                self.drop_session(handle)

    def drop_session(self, handle):
        session = self.sessions.pop(handle, None)
        if session is not None:
            self.connection.unregister_object(session["registration"])

    # --- org.freedesktop.portal.GlobalShortcuts ------------------------------

    def on_portal_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "CreateSession":
            (options,) = params.unpack()
            self.calls.append({"method": method, "sender": sender, "options": plain(options)})
            self.create_session(sender, options, invocation)
        elif method == "BindShortcuts":
            session, shortcuts, parent, options = params.unpack()
            self.calls.append({"method": method, "sender": sender, "session": session,
                               "shortcuts": plain(shortcuts), "parent_window": parent,
                               "options": plain(options)})
            self.bind_shortcuts(sender, session, shortcuts, options, invocation)
        elif method == "ListShortcuts":
            session, options = params.unpack()
            self.calls.append({"method": method, "sender": sender, "session": session})
            handle = self.request_handle(sender, options)
            self.export_request(handle)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            bound = self.sessions.get(session, {}).get("shortcuts", [])
            GLib.idle_add(self.respond, handle, sender, RESPONSE_SUCCESS,
                          {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def request_handle(self, sender, options):
        token = options.get("handle_token", "t")
        return f"{PORTAL_PATH}/request/{sender_element(sender)}/{token}"

    def create_session(self, sender, options, invocation):
        mode = self.create_mode
        if mode == "fail":
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "CreateSession refused")
            return
        handle = self.request_handle(sender, options)
        session = f"{PORTAL_PATH}/session/{sender_element(sender)}/{options.get('session_handle_token', 's')}"
        self.export_request(handle)
        if mode == "decline":
            answer = (RESPONSE_CANCELLED, {})
        else:
            self.export_session(session, sender)
            answer = (RESPONSE_SUCCESS, {"session_handle": GLib.Variant("s", session)})
        if mode == "early":
            self.respond(handle, sender, *answer)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        else:
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            GLib.idle_add(self.respond, handle, sender, *answer)

    def bound(self, shortcuts):
        out = []
        for shortcut_id, info in shortcuts:
            preferred = info.get("preferred_trigger", "")
            trigger = self.trigger if self.trigger is not None else f"Bound to {preferred}"
            out.append((shortcut_id, {"description": GLib.Variant("s", info.get("description", "")),
                                      "trigger_description": GLib.Variant("s", trigger)}))
        return out

    def bind_answer(self, mode, session, shortcuts):
        if mode == "decline":
            return RESPONSE_CANCELLED, {}
        bound = [] if mode == "empty" else self.bound(shortcuts)
        if session in self.sessions:
            self.sessions[session]["shortcuts"] = bound
        return RESPONSE_SUCCESS, {"shortcuts": GLib.Variant("a(sa{sv})", bound)}

    def bind_shortcuts(self, sender, session, shortcuts, options, invocation):
        mode = self.bind_mode
        if mode == "fail" or session not in self.sessions or self.sessions[session]["owner"] != sender:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "BindShortcuts refused")
            return
        handle = self.request_handle(sender, options)
        self.export_request(handle)
        if mode == "hold":
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            self.held.append((handle, session, shortcuts))
            return
        answer = self.bind_answer(mode, session, shortcuts)
        if mode == "early":
            self.respond(handle, sender, *answer)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        else:
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            GLib.idle_add(self.respond, handle, sender, *answer)

    def on_portal_get(self, conn, sender, path, iface, prop):
        return GLib.Variant("u", 1)

    # --- com.talvira.test.PortalControl ------------------------------------

    def shortcut_signal(self, name, session, shortcut_id):
        owner = self.sessions.get(session, {}).get("owner")
        # A signal for a session this portal does not know still goes out (to everyone),
        # so tests can check that the client ignores sessions that are not its own.
        self.connection.emit_signal(owner, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", name,
                                    GLib.Variant("(osta{sv})", (session, shortcut_id,
                                                                GLib.get_monotonic_time() // 1000, {})))

    def on_control_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        result = None
        if method == "SetCreateMode":
            self.create_mode = args[0]
        elif method == "SetBindMode":
            self.bind_mode = args[0]
        elif method == "SetTrigger":
            self.trigger = args[0]
        elif method == "AnswerHeld":
            held, self.held = self.held, []
            for handle, session, shortcuts in held:
                owner = self.sessions.get(session, {}).get("owner")
                if owner:
                    self.respond(handle, owner, *self.bind_answer(args[0], session, shortcuts))
        elif method == "Activate":
            self.shortcut_signal("Activated", *args)
        elif method == "Deactivate":
            self.shortcut_signal("Deactivated", *args)
        elif method == "ChangeShortcuts":
            session = self.sessions.get(args[0])
            if session:
                self.connection.emit_signal(session["owner"], PORTAL_PATH,
                                            "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged",
                                            GLib.Variant("(oa(sa{sv}))", (args[0], session["shortcuts"])))
        elif method == "CloseSession":
            session = self.sessions.get(args[0])
            if session:
                self.connection.emit_signal(session["owner"], args[0], "org.freedesktop.portal.Session",
                                            "Closed", GLib.Variant("(a{sv})", ({},)))
                self.drop_session(args[0])
        elif method == "Vanish":
            invocation.return_value(None)
            self.connection.flush_sync(None)
            os._exit(0)
        elif method == "Calls":
            result = GLib.Variant("(s)", (json.dumps(self.calls),))
        elif method == "Sessions":
            result = GLib.Variant("(s)", (json.dumps(sorted(self.sessions)),))
        invocation.return_value(result)


def main():
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    connection.set_exit_on_close(False)
    connection.connect("closed", lambda *a: loop.quit())
    portal = Portal(connection, loop)
    connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, portal.owner_changed)
    connection.register_object(PORTAL_PATH, SHORTCUTS_IFACE, portal.on_portal_call, portal.on_portal_get, None)
    connection.register_object(CONTROL_PATH, CONTROL_IFACE, portal.on_control_call, None, None)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name lost", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, BUS_NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
