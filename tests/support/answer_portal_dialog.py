#!/usr/bin/python3
"""Answers the GNOME portal's remote-desktop consent dialog as a user would, through
mutter's own org.gnome.Mutter.RemoteDesktop on the same bus: Tab to the "Allow remote
interaction" switch, Return to turn it on (which makes Share sensitive), then Alt+S for
Share. Run by tests of the headless GNOME desktop (scripts/test-env --wayland) once the
portal's Start call is under way; the dialog needs a moment to map and take the focus.

  answer_portal_dialog.py [DELAY_SECONDS]
"""

import sys
import time

from gi.repository import Gio, GLib

MUTTER = "org.gnome.Mutter.RemoteDesktop"
TAB, RETURN, ALT, S = 0xFF09, 0xFF0D, 0xFFE9, 0x73


def main():
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session = bus.call_sync(MUTTER, "/org/gnome/Mutter/RemoteDesktop", MUTTER, "CreateSession", None,
                            GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
    bus.call_sync(MUTTER, session, MUTTER + ".Session", "Start", None, None, Gio.DBusCallFlags.NONE, 10000, None)
    time.sleep(delay)

    def key(keysym, pressed):
        bus.call_sync(MUTTER, session, MUTTER + ".Session", "NotifyKeyboardKeysym",
                      GLib.Variant("(ub)", (keysym, pressed)), None, Gio.DBusCallFlags.NONE, 10000, None)
        time.sleep(0.05)

    for keysym in (TAB, RETURN):
        key(keysym, True)
        key(keysym, False)
        time.sleep(0.5)
    key(ALT, True)
    key(S, True)
    key(S, False)
    key(ALT, False)
    time.sleep(0.5)
    bus.call_sync(MUTTER, session, MUTTER + ".Session", "Stop", None, None, Gio.DBusCallFlags.NONE, 10000, None)


if __name__ == "__main__":
    main()
