#!/usr/bin/python3
"""Key chords on the headless desktops of scripts/test-env, as a user's fingers make them:
on GNOME Shell (--gnome-shell, also --wayland) through mutter's own
org.gnome.Mutter.RemoteDesktop, on KDE (--kde) through a RemoteDesktop portal session of
its own (KDE asks no question of a host app). Holding a chord is just not releasing it:
the desktop makes the auto-repeat itself.

Run as a program it reads one command a line from standard input and answers each with
"ok" (or "error: ..."), after "ready" once its session has started:
  press      the chord's keys down, in order
  release    the chord's keys up, in reverse order
  tap        press then release
  type WORD  taps each lower-case letter of WORD, one after the other
  quit
It releases whatever it still holds when its input ends.

  desktop_keys.py gnome|kde [CHORD]      CHORD: keys joined by "+", default Control+Alt+space
"""

import sys
import time

from gi.repository import Gio, GLib

from portal_client import Portal

# X keysyms (GNOME's NotifyKeyboardKeysym) and evdev keycodes (the portal's
# NotifyKeyboardKeycode) of the keys the chords use.
KEYS = {
    "Control": (0xFFE3, 29),
    "Alt": (0xFFE9, 56),
    "Shift": (0xFFE1, 42),
    "Super": (0xFFEB, 125),
    "space": (0x20, 57),
}
# The letters, at their places on a US keyboard.
KEYS.update((letter, (ord(letter), code)) for letter, code in zip(
    "qwertyuiopasdfghjklzxcvbnm",
    [*range(16, 26), *range(30, 39), *range(44, 51)]))


class GnomeKeys:
    """mutter's remote-desktop session: no consent dialog; keys go to the focus and
    through the desktop's own key bindings."""

    MUTTER = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.session = self.bus.call_sync(
            self.MUTTER, "/org/gnome/Mutter/RemoteDesktop", self.MUTTER, "CreateSession", None,
            GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        self._call("Start")
        # mutter makes the session's virtual keyboard on its first key and drops the keys
        # that arrive meanwhile: a Shift tap first, and a moment for the keyboard.
        self.key(KEYS["Shift"], True)
        self.key(KEYS["Shift"], False)
        time.sleep(0.3)

    def _call(self, method, args=None):
        self.bus.call_sync(self.MUTTER, self.session, self.MUTTER + ".Session", method, args, None,
                           Gio.DBusCallFlags.NONE, 10000, None)

    def key(self, key, pressed):
        self._call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (key[0], pressed)))

    def close(self):
        self._call("Stop")


class KdeKeys:
    """A RemoteDesktop portal session with the keyboard only."""

    def __init__(self):
        self.portal = Portal()
        self.session = self.portal.create_session("RemoteDesktop", {})
        self.portal.request("RemoteDesktop", "SelectDevices", "(oa{sv})",
                            (self.session, {"types": GLib.Variant("u", 1)}))
        results = self.portal.request("RemoteDesktop", "Start", "(osa{sv})", (self.session, "", {}))
        if not results.get("devices", 0) & 1:
            raise RuntimeError(f"the portal gave no keyboard: {results}")

    def key(self, key, pressed):
        self.portal.call("RemoteDesktop", "NotifyKeyboardKeycode",
                         GLib.Variant("(oa{sv}iu)", (self.session, {}, key[1], 1 if pressed else 0)))

    def close(self):
        self.portal.close_session(self.session)


def chord_keys(chord):
    try:
        return [KEYS[name] for name in chord.split("+")]
    except KeyError as e:
        raise SystemExit(f"desktop_keys.py knows no key {e}")


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in ("gnome", "kde"):
        raise SystemExit(__doc__)
    keys = chord_keys(sys.argv[2] if len(sys.argv) == 3 else "Control+Alt+space")
    desktop = GnomeKeys() if sys.argv[1] == "gnome" else KdeKeys()
    held = []

    def press():
        for key in keys:
            desktop.key(key, True)
            held.append(key)
            time.sleep(0.02)

    def release():
        while held:
            desktop.key(held.pop(), False)
            time.sleep(0.02)

    print("ready", flush=True)
    try:
        for line in sys.stdin:
            command = line.strip()
            try:
                if command == "press":
                    press()
                elif command == "release":
                    release()
                elif command == "tap":
                    press()
                    release()
                elif command.startswith("type "):
                    for letter in command[5:]:
                        for pressed in (True, False):
                            desktop.key(KEYS[letter], pressed)
                            time.sleep(0.02)
                elif command == "quit":
                    break
                else:
                    raise ValueError(f"unknown command {command!r}")
            except (GLib.Error, ValueError, KeyError) as e:
                print(f"error: {e}", flush=True)
                continue
            print("ok", flush=True)
    finally:
        release()
        desktop.close()


if __name__ == "__main__":
    main()
