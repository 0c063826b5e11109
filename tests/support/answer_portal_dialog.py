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

from mutter_keyboard import RETURN, MutterKeyboard

TAB, ALT, S = 0xFF09, 0xFFE9, 0x73


def main():
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
    with MutterKeyboard() as keyboard:
        time.sleep(delay)
        for keysym in (TAB, RETURN):
            keyboard.tap(keysym, pause=0.05)
            time.sleep(0.5)
        keyboard.key(ALT, True, 0.05)
        keyboard.tap(S, 0.05)
        keyboard.key(ALT, False, 0.05)
        time.sleep(0.5)


if __name__ == "__main__":
    main()
