#!/usr/bin/python3
"""The tray menu with its submenus and checks, as a tray host reads it over
com.canonical.dbusmenu (sni_watcher.py reads the top level only).

  tray_menu_state.py SERVICE MENU_PATH   print the menu as JSON: each entry's id, label,
                                         toggle type and state, and its children

Needs python3-gi (Debian's /usr/bin/python3). Every bus call has a timeout.
"""

import json
import sys

from gi.repository import Gio, GLib

from sni_watcher import call


def entry_to_json(node):
    item_id, props, children = node
    return {"id": item_id, "label": props.get("label"), "toggle_type": props.get("toggle-type", ""),
            "toggle_state": props.get("toggle-state", -1), "enabled": props.get("enabled", True),
            "children": [entry_to_json(c) for c in children]}


def main(service: str, menu_path: str) -> int:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    _, layout = call(bus, service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    print(json.dumps(entry_to_json(layout)["children"], ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
