#!/usr/bin/python3
"""A small GTK window with one text view, as the typing target where foot cannot run
(under headless KWin foot divides by the screen's reported size of -1 mm). Whatever is
typed into it is kept in FILE, which exists (empty) once the window is on screen.

  gtk_typing_target.py FILE
"""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    path = sys.argv[1]

    def keep(text):
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".tmp", path)

    window = Gtk.Window(title="Talvira typing target")
    window.set_default_size(480, 240)
    view = Gtk.TextView()
    buffer = view.get_buffer()
    buffer.connect("changed", lambda b: keep(b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.connect("map-event", lambda *_: keep("") if not os.path.exists(path) else None)
    window.show_all()
    view.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
