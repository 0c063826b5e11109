#!/usr/bin/python3
"""A keyboard on the headless GNOME desktop (scripts/test-env --wayland) through mutter's
own org.gnome.Mutter.RemoteDesktop on the same bus, with no consent dialog (unlike the
portal): its keys go to whatever holds the keyboard focus. Run as a script it types a
line of printable ASCII, "\\n" as Return; tests use that to find out which window holds
the focus.

  mutter_keyboard.py TEXT
"""

import sys
import time

from gi.repository import Gio, GLib

MUTTER = "org.gnome.Mutter.RemoteDesktop"
RETURN, SHIFT = 0xFF0D, 0xFFE1


class MutterKeyboard:
    """A started mutter remote-desktop session; stopped on leaving the `with` block."""

    def __enter__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.session = self.bus.call_sync(
            MUTTER, "/org/gnome/Mutter/RemoteDesktop", MUTTER, "CreateSession", None,
            GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        self._call("Start")
        return self

    def __exit__(self, *exc):
        self._call("Stop")

    def _call(self, method, args=None):
        self.bus.call_sync(MUTTER, self.session, MUTTER + ".Session", method, args, None,
                           Gio.DBusCallFlags.NONE, 10000, None)

    def key(self, keysym, pressed, pause=0.0):
        self._call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, pressed)))
        time.sleep(pause)

    def tap(self, keysym, pause=0.0):
        self.key(keysym, True, pause)
        self.key(keysym, False, pause)


def main():
    text = sys.argv[1]
    if not all(ch == "\n" or 0x20 <= ord(ch) < 0x7F for ch in text):
        sys.exit("mutter_keyboard.py types printable ASCII and line breaks only")
    with MutterKeyboard() as keyboard:
        # Mutter makes the session's virtual keyboard on its first key and drops the keys
        # that arrive meanwhile: a Shift tap first, and a moment for the keyboard.
        keyboard.tap(SHIFT, pause=0.1)
        time.sleep(0.3)
        for ch in text:
            keyboard.tap(RETURN if ch == "\n" else ord(ch))


if __name__ == "__main__":
    main()
