#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in and a small tray host for the end-to-end tests.

  sni_watcher.py watch              own org.kde.StatusNotifierWatcher on the session bus;
                                    print one JSON line {"service", "path"} per registered item
  sni_watcher.py item SERVICE PATH  print the item's properties and its menu as JSON
  sni_watcher.py click SERVICE MENU_PATH ID
                                    send the menu item a "clicked" event, as a tray host does

Needs python3-gi (Debian's /usr/bin/python3). Every bus call has a timeout.
"""

import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
CALL_TIMEOUT_MS = 5000

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch() -> int:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    items: list[str] = []

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (name,) = params.unpack()
            # An item names either its object path (on the caller's connection) or a bus name.
            service, item_path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
            items.append(service + item_path)
            print(json.dumps({"service": service, "path": item_path}), flush=True)
            connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service + item_path,)))
        invocation.return_value(None)

    def on_get(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object(WATCHER_PATH, info, on_call, on_get, None)
    loop = GLib.MainLoop()

    def on_lost(*_):
        print(json.dumps({"error": "could not own " + WATCHER}), flush=True)
        loop.quit()

    def on_acquired(*_):
        print(json.dumps({"ready": True}), flush=True)

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, on_acquired, on_lost)
    loop.run()
    return 1


def call(bus, service, path, interface, method, args, reply_type):
    return bus.call_sync(service, path, interface, method, args, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()


def layout_to_json(node):
    item_id, props, children = node
    return {"id": item_id, "label": props.get("label"), "visible": props.get("visible", True),
            "enabled": props.get("enabled", True), "children": [layout_to_json(c) for c in children]}


def item(service: str, path: str) -> int:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (props,) = call(bus, service, path, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
    menu_path = props.get("Menu")
    _, layout = call(bus, service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    out = {key: props.get(key) for key in ("Id", "Title", "Status", "IconName", "IconThemePath", "Category")}
    out["Menu"] = menu_path
    out["menu"] = layout_to_json(layout)["children"]
    print(json.dumps(out))
    return 0


def click(service: str, menu_path: str, item_id: str) -> int:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    call(bus, service, menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (int(item_id), "clicked", GLib.Variant("i", 0), 0)), "()")
    return 0


if __name__ == "__main__":
    command, *rest = sys.argv[1:] or ["watch"]
    sys.exit({"watch": watch, "item": item, "click": click}[command](*rest))
