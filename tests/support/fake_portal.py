#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's GlobalShortcuts and RemoteDesktop interfaces on a
private session bus.

It owns org.freedesktop.portal.Desktop and serves, at /org/freedesktop/portal/desktop:
  org.freedesktop.portal.GlobalShortcuts  CreateSession, BindShortcuts, ListShortcuts,
                                          signals Activated, Deactivated, ShortcutsChanged
  org.freedesktop.portal.RemoteDesktop    CreateSession, SelectDevices, Start,
                                          NotifyKeyboardKeysym; properties
                                          AvailableDeviceTypes and version
  Request objects (Close, signal Response) and Session objects (Close, signal Closed)
under the standard request and session paths built from the caller's name and tokens.
A session belongs to the interface that created it; the other interface refuses it.

Tests steer it through com.talvira.test.PortalControl at /com/talvira/test/portal.

GlobalShortcuts:
  SetCreateMode(s)  "approve" | "decline" | "fail" | "early"
  SetBindMode(s)    "approve" | "empty" | "decline" | "fail" | "early" | "hold"
                    ("early" sends the Response before the method reply; "hold" keeps
                    the request open, like a dialog the user has not answered, until
                    AnswerHeld is called)
  SetTrigger(s)     the trigger_description reported for approved shortcuts
                    (default: "Bound to " + the preferred trigger)
  Activate(o, s) / Deactivate(o, s)        Activated / Deactivated for session and id
  ChangeShortcuts(o)                       ShortcutsChanged for the session

RemoteDesktop:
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
  Keys() -> s     the accepted key events as a JSON list of [keysym, state]

Both:
  AnswerHeld(s)     answers every held request with that mode: a held BindShortcuts with
                    a bind mode, a held Start with a "start" mode. A request its caller
                    closed is not answered.
  CloseSession(o)   the desktop ends the session (Closed signal)
  Vanish()          the portal process exits
  Calls() -> s      every call received so far, as a JSON list ({"method", "sender", ...});
                    Start calls carry "dialog": whether the user was asked (a valid
                    restore token skips the dialog)
  Sessions() -> s   the open session handles, as a JSON list

A persistent RemoteDesktop grant (persist_mode 2, version 2 and later) answers Start with
a fresh restore token "token-N" (unless "tokens" is false); the token given to
SelectDevices is valid once when it is the last one handed out and the session it came
from has been allowed. A "fail" answers even a valid token's Start with the error, and
leaves it valid.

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
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="com.talvira.test.PortalControl">
    <method name="SetCreateMode"><arg type="s" direction="in"/></method>
    <method name="SetBindMode"><arg type="s" direction="in"/></method>
    <method name="SetTrigger"><arg type="s" direction="in"/></method>
    <method name="Activate"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Deactivate"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ChangeShortcuts"><arg type="o" direction="in"/></method>
    <method name="Configure"><arg type="s" direction="in"/></method>
    <method name="Keys"><arg type="s" direction="out"/></method>
    <method name="AnswerHeld"><arg type="s" direction="in"/></method>
    <method name="CloseSession"><arg type="o" direction="in"/></method>
    <method name="Vanish"/>
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Sessions"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
SHORTCUTS_IFACE = NODE.lookup_interface(SHORTCUTS)
REMOTE_DESKTOP_IFACE = NODE.lookup_interface(REMOTE_DESKTOP)
REQUEST_IFACE = NODE.lookup_interface("org.freedesktop.portal.Request")
SESSION_IFACE = NODE.lookup_interface("org.freedesktop.portal.Session")
CONTROL_IFACE = NODE.lookup_interface("com.talvira.test.PortalControl")

RESPONSE_SUCCESS = 0
RESPONSE_CANCELLED = 1
RESPONSE_OTHER = 2
KEYBOARD = 1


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
    """Everything the stand-in knows, for the life of the process, on the main loop."""

    def __init__(self, connection):
        self.connection = connection
        self.calls = []
        # session handle -> {"owner", "interface", "registration"} plus the interface's own:
        # "shortcuts" (GlobalShortcuts); "options", "started" (RemoteDesktop)
        self.sessions = {}
        self.requests = {}   # request handle -> registration id
        self.held = []       # (request handle, owner, answer: mode -> (code, results) or None)
        # GlobalShortcuts controls
        self.create_mode = "approve"
        self.bind_mode = "approve"
        self.trigger = None
        # RemoteDesktop controls and what it was sent
        self.config = {"version": 2, "device_types": 7, "start": "approve"}
        self.keys = []
        self.key_calls = 0
        self.tokens = 0
        self.valid_token = None

    # --- Request objects ------------------------------------------------------

    def request_handle(self, sender, options):
        return f"{PORTAL_PATH}/request/{sender_element(sender)}/{options.get('handle_token', 't')}"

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
        if handle in self.requests:  # not closed by the caller meanwhile
            self.connection.emit_signal(owner, handle, "org.freedesktop.portal.Request", "Response",
                                        GLib.Variant("(ua{sv})", (code, results)))
            self.drop_request(handle)
        return False

    def answer(self, invocation, handle, owner, answer, early=False):
        """Replies with the Request object `handle` and answers it with `answer` (code,
        results): from the main loop after the reply, or before it when `early`."""
        self.export_request(handle)
        if early:
            self.respond(handle, owner, *answer)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        if not early:
            GLib.idle_add(self.respond, handle, owner, *answer)

    def hold(self, invocation, handle, owner, answer):
        """Replies with the Request object `handle`, left open until AnswerHeld gives
        `answer` the mode."""
        self.export_request(handle)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        self.held.append((handle, owner, answer))

    def answer_held(self, mode):
        held, self.held = self.held, []
        for handle, owner, answer in held:
            outcome = answer(mode)
            if outcome is not None:
                self.respond(handle, owner, *outcome)

    # --- Session objects ------------------------------------------------------

    def session_handle(self, sender, options):
        return f"{PORTAL_PATH}/session/{sender_element(sender)}/{options.get('session_handle_token', 's')}"

    def export_session(self, handle, owner, interface, **state):
        registration = self.connection.register_object(handle, SESSION_IFACE, self.on_session_call,
                                                       self.on_session_get, None)
        self.sessions[handle] = {"owner": owner, "interface": interface, "registration": registration, **state}

    def owned_session(self, handle, sender, interface):
        session = self.sessions.get(handle)
        if session is None or session["owner"] != sender or session["interface"] != interface:
            return None
        return session

    def on_session_call(self, conn, sender, path, iface, method, params, invocation):
        self.calls.append({"method": "Session.Close", "sender": sender, "path": path})
        self.drop_session(path)
        invocation.return_value(None)

    def on_session_get(self, conn, sender, path, iface, prop):
        return GLib.Variant("u", 1)

    def owner_changed(self, conn, sender, path, iface, signal_name, params):
        name, old, new = params.unpack()
        if not new:
            # Like the real portal: a client that leaves the bus loses its sessions.
            for handle in [h for h, s in self.sessions.items() if s["owner"] == name]:
                self.drop_session(handle)

    def drop_session(self, handle):
        session = self.sessions.pop(handle, None)
        if session is not None:
            self.connection.unregister_object(session["registration"])

    def close_session(self, handle):
        """The desktop ends the session."""
        session = self.sessions.get(handle)
        if session:
            self.connection.emit_signal(session["owner"], handle, "org.freedesktop.portal.Session", "Closed",
                                        GLib.Variant("(a{sv})", ({},)))
            self.drop_session(handle)

    # --- org.freedesktop.portal.GlobalShortcuts -------------------------------

    def on_shortcuts_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "CreateSession":
            (options,) = params.unpack()
            self.calls.append({"method": method, "sender": sender, "options": plain(options)})
            self.create_shortcuts_session(sender, options, invocation)
        elif method == "BindShortcuts":
            session, shortcuts, parent, options = params.unpack()
            self.calls.append({"method": method, "sender": sender, "session": session,
                               "shortcuts": plain(shortcuts), "parent_window": parent,
                               "options": plain(options)})
            self.bind_shortcuts(sender, session, shortcuts, options, invocation)
        elif method == "ListShortcuts":
            session, options = params.unpack()
            self.calls.append({"method": method, "sender": sender, "session": session})
            bound = self.sessions.get(session, {}).get("shortcuts", [])
            self.answer(invocation, self.request_handle(sender, options), sender,
                        (RESPONSE_SUCCESS, {"shortcuts": GLib.Variant("a(sa{sv})", bound)}))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def create_shortcuts_session(self, sender, options, invocation):
        mode = self.create_mode
        if mode == "fail":
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "CreateSession refused")
            return
        if mode == "decline":
            answer = (RESPONSE_CANCELLED, {})
        else:
            session = self.session_handle(sender, options)
            self.export_session(session, sender, SHORTCUTS, shortcuts=[])
            answer = (RESPONSE_SUCCESS, {"session_handle": GLib.Variant("s", session)})
        self.answer(invocation, self.request_handle(sender, options), sender, answer, early=mode == "early")

    def bound(self, shortcuts):
        out = []
        for shortcut_id, info in shortcuts:
            preferred = info.get("preferred_trigger", "")
            trigger = self.trigger if self.trigger is not None else f"Bound to {preferred}"
            out.append((shortcut_id, {"description": GLib.Variant("s", info.get("description", "")),
                                      "trigger_description": GLib.Variant("s", trigger)}))
        return out

    def bind_answer(self, mode, session, shortcuts):
        if session not in self.sessions:
            return None  # the session ended while the dialog was up
        if mode == "decline":
            return RESPONSE_CANCELLED, {}
        bound = [] if mode == "empty" else self.bound(shortcuts)
        self.sessions[session]["shortcuts"] = bound
        return RESPONSE_SUCCESS, {"shortcuts": GLib.Variant("a(sa{sv})", bound)}

    def bind_shortcuts(self, sender, session, shortcuts, options, invocation):
        mode = self.bind_mode
        if mode == "fail" or self.owned_session(session, sender, SHORTCUTS) is None:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "BindShortcuts refused")
            return
        handle = self.request_handle(sender, options)
        if mode == "hold":
            self.hold(invocation, handle, sender, lambda answer_mode: self.bind_answer(answer_mode, session, shortcuts))
            return
        self.answer(invocation, handle, sender, self.bind_answer(mode, session, shortcuts), early=mode == "early")

    def shortcut_signal(self, name, session, shortcut_id):
        owner = self.sessions.get(session, {}).get("owner")
        # A signal for a session this portal does not know still goes out (to everyone),
        # so tests can check that the client ignores sessions that are not its own.
        self.connection.emit_signal(owner, PORTAL_PATH, SHORTCUTS, name,
                                    GLib.Variant("(osta{sv})", (session, shortcut_id,
                                                                GLib.get_monotonic_time() // 1000, {})))

    def change_shortcuts(self, handle):
        session = self.sessions.get(handle)
        if session and session["interface"] == SHORTCUTS:
            self.connection.emit_signal(session["owner"], PORTAL_PATH, SHORTCUTS, "ShortcutsChanged",
                                        GLib.Variant("(oa(sa{sv}))", (handle, session["shortcuts"])))

    def on_shortcuts_get(self, conn, sender, path, iface, prop):
        return GLib.Variant("u", 1)

    # --- org.freedesktop.portal.RemoteDesktop ---------------------------------

    def start_answer(self, mode, session_handle):
        session = self.sessions.get(session_handle)
        if session is None or mode == "decline":
            return RESPONSE_CANCELLED, {}
        if mode == "fail":
            return RESPONSE_OTHER, {}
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
        return RESPONSE_SUCCESS, results

    def on_remote_desktop_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "NotifyKeyboardKeysym":
            self.notify_keysym(sender, *args, invocation)
        elif method == "CreateSession":
            (options,) = args
            self.calls.append({"method": method, "sender": sender, "options": plain(options)})
            session = self.session_handle(sender, options)
            self.export_session(session, sender, REMOTE_DESKTOP, options={}, started=False)
            self.answer(invocation, self.request_handle(sender, options), sender,
                        (RESPONSE_SUCCESS, {"session_handle": GLib.Variant("s", session)}))
        elif method == "SelectDevices":
            session_handle, options = args
            self.calls.append({"method": method, "sender": sender, "session": session_handle,
                               "options": plain(options)})
            session = self.owned_session(session_handle, sender, REMOTE_DESKTOP)
            if session is None:
                invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no such session")
                return
            session["options"] = dict(options)
            self.answer(invocation, self.request_handle(sender, options), sender, (RESPONSE_SUCCESS, {}))
        elif method == "Start":
            self.start(sender, *args, invocation)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def start(self, sender, session_handle, parent, options, invocation):
        session = self.owned_session(session_handle, sender, REMOTE_DESKTOP)
        token = session["options"].get("restore_token") if session else None
        remembered = token is not None and token == self.valid_token
        if self.config["start"] == "fail":
            remembered = False  # the failure comes before the token is spent
        if remembered:
            self.valid_token = None  # a token is good for one restore
        self.calls.append({"method": "Start", "sender": sender, "session": session_handle,
                           "dialog": not remembered})
        if session is None:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no such session")
            return
        handle = self.request_handle(sender, options)
        mode = "approve" if remembered else self.config["start"]
        if mode == "hold":
            self.hold(invocation, handle, sender, lambda answer_mode: self.start_answer(answer_mode, session_handle))
            return
        self.answer(invocation, handle, sender, self.start_answer(mode, session_handle))

    def notify_keysym(self, sender, session_handle, options, keysym, state, invocation):
        self.key_calls += 1
        session = self.owned_session(session_handle, sender, REMOTE_DESKTOP)
        refuse_after = self.config.get("refuse_after")
        if (session is None or not session["started"]
                or (refuse_after is not None and self.key_calls > refuse_after)):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "Invalid session")
            return
        self.keys.append([keysym, state])
        invocation.return_value(None)
        close_after = self.config.get("close_after")
        if close_after is not None and self.key_calls == close_after:
            self.close_session(session_handle)

    def on_remote_desktop_get(self, conn, sender, path, iface, prop):
        if prop == "AvailableDeviceTypes":
            return GLib.Variant("u", self.config["device_types"])
        return GLib.Variant("u", self.config["version"])

    # --- com.talvira.test.PortalControl ---------------------------------------

    def on_control_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        result = None
        if method == "SetCreateMode":
            self.create_mode = args[0]
        elif method == "SetBindMode":
            self.bind_mode = args[0]
        elif method == "SetTrigger":
            self.trigger = args[0]
        elif method == "Activate":
            self.shortcut_signal("Activated", *args)
        elif method == "Deactivate":
            self.shortcut_signal("Deactivated", *args)
        elif method == "ChangeShortcuts":
            self.change_shortcuts(args[0])
        elif method == "Configure":
            self.config.update(json.loads(args[0]))
        elif method == "Keys":
            result = GLib.Variant("(s)", (json.dumps(self.keys),))
        elif method == "AnswerHeld":
            self.answer_held(args[0])
        elif method == "CloseSession":
            self.close_session(args[0])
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
    portal = Portal(connection)
    connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, portal.owner_changed)
    connection.register_object(PORTAL_PATH, SHORTCUTS_IFACE, portal.on_shortcuts_call, portal.on_shortcuts_get, None)
    connection.register_object(PORTAL_PATH, REMOTE_DESKTOP_IFACE, portal.on_remote_desktop_call,
                               portal.on_remote_desktop_get, None)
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
