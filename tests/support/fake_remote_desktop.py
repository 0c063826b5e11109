#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's RemoteDesktop interface on a private session bus.

It owns org.freedesktop.portal.Desktop and serves, at /org/freedesktop/portal/desktop:
  org.freedesktop.portal.RemoteDesktop  CreateSession, SelectDevices, Start,
                                        NotifyKeyboardKeysym; properties
                                        AvailableDeviceTypes and version
  Request objects (Close, signal Response) and Session objects (Close, signal Closed)
under the standard request and session paths built from the caller's name and tokens.

Tests steer it through com.talvira.test.PortalControl at /com/talvira/test/portal:
  Configure(s)    a JSON object with any of
                    "version"       the interface version (default 2)
                    "device_types"  AvailableDeviceTypes (default 7: keyboard, pointer, touch)
                    "start"         how the user answers the dialog: "approve" (default),
                                    "decline", "no_keyboard" (allowed without the keyboard),
                                    "fail" (the portal answers Start with an error, code 2,
                                    dialog or not) or "hold" (the dialog stays until AnswerHeld)
                    "tokens"        false: persistent grants get no restore token
                    "refuse_after"  NotifyKeyboardKeysym calls accepted before every
                                    further one is refused with an error
                    "close_after"   the session is closed (Closed signal) after this many
                                    NotifyKeyboardKeysym calls; later calls are refused
  AnswerHeld(s)   answers held Start requests with that "start" mode
  CloseSession(o) the desktop ends the session (Closed signal)
  Vanish()        the portal process exits
  Calls() -> s    every call so far as a JSON list ({"method", "sender", ...}); Start
                  calls carry "dialog": whether the user was asked (a valid restore
                  token skips the dialog)
  Keys() -> s     the accepted key events as a JSON list of [keysym, state]
  Sessions() -> s the open session handles, as a JSON list

A persistent grant (persist_mode 2, version 2 and later) answers Start with a fresh
restore token "token-N" (unless "tokens" is false); the token given to SelectDevices is
valid once when it is the last one handed out and the session it came from has been
allowed. A "fail" answers even a valid token's Start with the error, and leaves it valid.

Started as `fake_remote_desktop.py`; prints "ready" once the bus name is owned.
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
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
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
  </interface>
  <interface name="com.talvira.test.PortalControl">
    <method name="Configure"><arg type="s" direction="in"/></method>
    <method name="AnswerHeld"><arg type="s" direction="in"/></method>
    <method name="CloseSession"><arg type="o" direction="in"/></method>
    <method name="Vanish"/>
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Keys"><arg type="s" direction="out"/></method>
    <method name="Sessions"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
PORTAL_IFACE = NODE.lookup_interface("org.freedesktop.portal.RemoteDesktop")
REQUEST_IFACE = NODE.lookup_interface("org.freedesktop.portal.Request")
SESSION_IFACE = NODE.lookup_interface("org.freedesktop.portal.Session")
CONTROL_IFACE = NODE.lookup_interface("com.talvira.test.PortalControl")

KEYBOARD = 1


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


def plain(value):
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Portal:
    def __init__(self, connection):
        self.connection = connection
        self.config = {"version": 2, "device_types": 7, "start": "approve"}
        self.calls = []
        self.keys = []
        self.key_calls = 0
        self.sessions = {}   # handle -> {"owner", "registration", "options", "started"}
        self.requests = {}
        self.held = []       # (request handle, owner, session handle)
        self.tokens = 0
        self.valid_token = None

    def export_request(self, handle):
        def on_call(conn, sender, path, iface, method, params, invocation):
            self.calls.append({"method": "Request.Close", "sender": sender, "path": path})
            self.drop_request(path)
            invocation.return_value(None)
        self.requests[handle] = self.connection.register_object(handle, REQUEST_IFACE, on_call, None, None)

    def drop_request(self, handle):
        registration = self.requests.pop(handle, None)
        if registration is not None:
            self.connection.unregister_object(registration)

    def respond(self, handle, owner, code, results):
        if handle in self.requests:
            self.connection.emit_signal(owner, handle, "org.freedesktop.portal.Request", "Response",
                                        GLib.Variant("(ua{sv})", (code, results)))
            self.drop_request(handle)
        return False

    def drop_session(self, handle):
        session = self.sessions.pop(handle, None)
        if session is not None:
            self.connection.unregister_object(session["registration"])

    def close_session(self, handle):
        session = self.sessions.get(handle)
        if session:
            self.connection.emit_signal(session["owner"], handle, "org.freedesktop.portal.Session", "Closed",
                                        GLib.Variant("(a{sv})", ({},)))
            self.drop_session(handle)

    def owner_changed(self, conn, sender, path, iface, signal_name, params):
        name, old, new = params.unpack()
        if not new:
            for handle in [h for h, s in self.sessions.items() if s["owner"] == name]:
                self.drop_session(handle)

    def request_handle(self, sender, options):
        return f"{PORTAL_PATH}/request/{sender_element(sender)}/{options.get('handle_token', 't')}"

    def answer_later(self, invocation, handle, owner, code, results):
        self.export_request(handle)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        GLib.idle_add(self.respond, handle, owner, code, results)

    def start_answer(self, mode, session_handle):
        session = self.sessions.get(session_handle)
        if session is None or mode == "decline":
            return 1, {}
        if mode == "fail":
            return 2, {}
        session["started"] = True
        devices = session["options"].get("types", 0) & self.config["device_types"]
        if mode == "no_keyboard":
            devices &= ~KEYBOARD
        results = {"devices": GLib.Variant("u", devices)}
        if (self.config["version"] >= 2 and session["options"].get("persist_mode", 0) == 2
                and self.config.get("tokens", True)):
            self.tokens += 1
            self.valid_token = f"token-{self.tokens}"
            results["restore_token"] = GLib.Variant("s", self.valid_token)
        return 0, results

    def on_portal_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "NotifyKeyboardKeysym":
            session_handle, options, keysym, state = args
            self.key_calls += 1
            session = self.sessions.get(session_handle)
            refuse_after = self.config.get("refuse_after")
            if (session is None or session["owner"] != sender or not session.get("started")
                    or (refuse_after is not None and self.key_calls > refuse_after)):
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "Invalid session")
                return
            self.keys.append([keysym, state])
            invocation.return_value(None)
            close_after = self.config.get("close_after")
            if close_after is not None and self.key_calls == close_after:
                self.close_session(session_handle)
            return
        if method == "CreateSession":
            (options,) = args
            self.calls.append({"method": method, "sender": sender, "options": plain(options)})
            handle = self.request_handle(sender, options)
            session = f"{PORTAL_PATH}/session/{sender_element(sender)}/{options.get('session_handle_token', 's')}"
            registration = self.connection.register_object(
                session, SESSION_IFACE, self.on_session_call, None, None)
            self.sessions[session] = {"owner": sender, "registration": registration, "options": {}}
            self.answer_later(invocation, handle, sender, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "SelectDevices":
            session_handle, options = args
            self.calls.append({"method": method, "sender": sender, "session": session_handle,
                               "options": plain(options)})
            session = self.sessions.get(session_handle)
            if session is None or session["owner"] != sender:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no such session")
                return
            session["options"] = dict(options)
            self.answer_later(invocation, self.request_handle(sender, options), sender, 0, {})
        elif method == "Start":
            session_handle, parent, options = args
            session = self.sessions.get(session_handle)
            token = session["options"].get("restore_token") if session else None
            remembered = token is not None and token == self.valid_token
            if self.config["start"] == "fail":
                remembered = False  # the failure comes before the token is spent
            if remembered:
                self.valid_token = None  # a token is good for one restore
            self.calls.append({"method": method, "sender": sender, "session": session_handle,
                               "dialog": not remembered})
            if session is None or session["owner"] != sender:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no such session")
                return
            handle = self.request_handle(sender, options)
            mode = "approve" if remembered else self.config["start"]
            if mode == "hold":
                self.export_request(handle)
                invocation.return_value(GLib.Variant("(o)", (handle,)))
                self.held.append((handle, sender, session_handle))
                return
            self.answer_later(invocation, handle, sender, *self.start_answer(mode, session_handle))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_session_call(self, conn, sender, path, iface, method, params, invocation):
        self.calls.append({"method": "Session.Close", "sender": sender, "path": path})
        self.drop_session(path)
        invocation.return_value(None)

    def on_portal_get(self, conn, sender, path, iface, prop):
        if prop == "AvailableDeviceTypes":
            return GLib.Variant("u", self.config["device_types"])
        return GLib.Variant("u", self.config["version"])

    def on_control_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        result = None
        if method == "Configure":
            self.config.update(json.loads(args[0]))
        elif method == "AnswerHeld":
            held, self.held = self.held, []
            for handle, owner, session_handle in held:
                self.respond(handle, owner, *self.start_answer(args[0], session_handle))
        elif method == "CloseSession":
            self.close_session(args[0])
        elif method == "Vanish":
            invocation.return_value(None)
            self.connection.flush_sync(None)
            os._exit(0)
        elif method == "Calls":
            result = GLib.Variant("(s)", (json.dumps(self.calls),))
        elif method == "Keys":
            result = GLib.Variant("(s)", (json.dumps(self.keys),))
        elif method == "Sessions":
            result = GLib.Variant("(s)", (json.dumps(sorted(self.sessions)),))
        invocation.return_value(result)


def main():
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    connection.set_exit_on_close(False)
    connection.connect("closed", lambda *a: loop.quit())
    portal = Portal(connection)
    connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, portal.owner_changed)
    connection.register_object(PORTAL_PATH, PORTAL_IFACE, portal.on_portal_call, portal.on_portal_get, None)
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
