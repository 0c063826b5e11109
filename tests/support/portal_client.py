#!/usr/bin/python3
"""A small client of the desktop portal (org.freedesktop.portal.Desktop) for tests: the
request/response dance, sessions, and, run as a program, a GlobalShortcuts session that
reports what the desktop does with its shortcut.

  portal_client.py shortcuts [--once] ID TRIGGER [DESCRIPTION]

creates a GlobalShortcuts session with the one shortcut both in CreateSession's options
under "shortcuts" and in BindShortcuts, then prints one JSON object a line:
  {"created": [...]}            the shortcuts CreateSession's answer carries (if any)
  {"bound": [...]}              the shortcuts BindShortcuts answered with
  {"activated": ID} / {"deactivated": ID}
until it is terminated; with --once it closes the session once bound and exits.
"""

import itertools
import json
import os
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT = "/org/freedesktop/portal/desktop"
PREFIX = "org.freedesktop.portal."
TIMEOUT_MS = 30000

_tokens = itertools.count(1)


def _token():
    return f"talvira_test_{os.getpid()}_{next(_tokens)}"


class PortalError(RuntimeError):
    pass


class Portal:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self._sender = self.bus.get_unique_name()[1:].replace(".", "_")

    def call(self, interface, method, args, reply=None):
        return self.bus.call_sync(BUS_NAME, OBJECT, PREFIX + interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)

    def request(self, interface, method, signature, args):
        """Calls a method whose last argument is its options, with a handle token added,
        and waits for the request's Response: its results, or PortalError."""
        token = _token()
        *head, options = args
        options = dict(options, handle_token=GLib.Variant("s", token))
        path = f"{OBJECT}/request/{self._sender}/{token}"
        loop = GLib.MainLoop()
        answer = {}

        def on_response(_bus, _sender, _path, _iface, _signal, params):
            answer["code"], answer["results"] = params.unpack()
            loop.quit()

        # Subscribed before the call, so that a quick answer is not missed.
        sub = self.bus.signal_subscribe(BUS_NAME, "org.freedesktop.portal.Request", "Response", path, None,
                                        Gio.DBusSignalFlags.NONE,
                                        on_response)
        try:
            self.call(interface, method, GLib.Variant(signature, (*head, options)), "(o)")
            timer = GLib.timeout_add(TIMEOUT_MS, loop.quit)
            loop.run()
            if "code" in answer:
                GLib.source_remove(timer)
        finally:
            self.bus.signal_unsubscribe(sub)
        if "code" not in answer:
            raise PortalError(f"{interface}.{method}: no response within {TIMEOUT_MS // 1000}s")
        if answer["code"] != 0:
            raise PortalError(f"{interface}.{method}: response {answer['code']} {answer['results']}")
        return answer["results"]

    def create_session(self, interface, options):
        """CreateSession with a session token; returns the session's object path and keeps
        the whole answer in last_create_results."""
        options = dict(options, session_handle_token=GLib.Variant("s", _token()))
        self.last_create_results = self.request(interface, "CreateSession", "(a{sv})", (options,))
        return self.last_create_results["session_handle"]

    def close_session(self, session):
        try:
            self.bus.call_sync(BUS_NAME, session, "org.freedesktop.portal.Session", "Close", None, None,
                               Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        except GLib.Error:
            pass  # already closed by the desktop


def shortcut_list(shortcut_id, trigger, description):
    """One shortcut as the portal's a(sa{sv}), ready to go into a GLib.Variant."""
    return [(shortcut_id, {
        "description": GLib.Variant("s", description),
        "preferred_trigger": GLib.Variant("s", trigger),
    })]


def plain_shortcuts(shortcuts):
    """The a(sa{sv}) of an answer as JSON-friendly lists."""
    return [[sid, dict(props)] for sid, props in shortcuts]


def run_shortcuts(shortcut_id, trigger, description, once):
    portal = Portal()
    session = portal.create_session("GlobalShortcuts",
                                    {"shortcuts": GLib.Variant("a(sa{sv})",
                                                               shortcut_list(shortcut_id, trigger, description))})

    def emit(obj):
        print(json.dumps(obj), flush=True)

    emit({"created": plain_shortcuts(portal.last_create_results.get("shortcuts", []))})

    def on_signal(_bus, _sender, path, _iface, name, params):
        if path == OBJECT and params[0] == session:
            emit({name.lower(): params[1]})

    for name in ("Activated", "Deactivated"):
        portal.bus.signal_subscribe(BUS_NAME, PREFIX + "GlobalShortcuts", name, OBJECT, None,
                                    Gio.DBusSignalFlags.NONE, on_signal)
    bound = portal.request("GlobalShortcuts", "BindShortcuts", "(oa(sa{sv})sa{sv})",
                           (session, shortcut_list(shortcut_id, trigger, description), "", {}))
    emit({"bound": plain_shortcuts(bound.get("shortcuts", []))})
    if once:
        portal.close_session(session)
        return
    GLib.MainLoop().run()


def main():
    args = sys.argv[1:]
    once = len(args) > 1 and args[1] == "--once"
    if once:
        del args[1]
    if len(args) not in (3, 4) or args[0] != "shortcuts":
        raise SystemExit(__doc__)
    run_shortcuts(args[1], args[2], args[3] if len(args) == 4 else "Test shortcut", once)


if __name__ == "__main__":
    main()
