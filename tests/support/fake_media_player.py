#!/usr/bin/python3
"""A small MPRIS media player on the session bus, for the tests of pausing media while the
user dictates. It plays nothing; it keeps a PlaybackStatus and records what it is asked.

  fake_media_player.py NAME [STATUS]     STATUS: Playing (default), Paused or Stopped

It owns org.mpris.MediaPlayer2.NAME and serves, at /org/mpris/MediaPlayer2:
  org.mpris.MediaPlayer2          Raise, Quit; Identity, CanQuit, CanRaise, HasTrackList
  org.mpris.MediaPlayer2.Player   Play, Pause, PlayPause, Stop, Next, Previous;
                                  PlaybackStatus, CanPlay, CanPause, CanControl ...
Every change of PlaybackStatus is announced with org.freedesktop.DBus.Properties
PropertiesChanged, as a real player does.

Tests steer it through com.talvira.test.MediaPlayerControl at /com/talvira/test/player:
  SetStatus(s)    what the user does in the player itself (announced like any change)
  Status() -> s   the current PlaybackStatus
  Calls() -> s    the Player methods received so far, as a JSON list of
                  {"method", "sender"}, oldest first

A player that hangs is this process stopped (SIGSTOP); one that vanishes, this process
ended. Prints "ready" on standard output once the bus name is owned; runs until SIGTERM or
the bus going away.
"""

import json
import signal
import sys

from gi.repository import Gio, GLib

PLAYER_PATH = "/org/mpris/MediaPlayer2"
CONTROL_PATH = "/com/talvira/test/player"
PLAYER = "org.mpris.MediaPlayer2.Player"

INTROSPECTION = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="Identity" type="s" access="read"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
  <interface name="com.talvira.test.MediaPlayerControl">
    <method name="SetStatus"><arg type="s" direction="in"/></method>
    <method name="Status"><arg type="s" direction="out"/></method>
    <method name="Calls"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
STATUSES = ("Playing", "Paused", "Stopped")


class MediaPlayer:
    def __init__(self, connection, name, status):
        self.connection = connection
        self.name = name
        self.status = status
        self.calls = []

    def set_status(self, status):
        if status == self.status:
            return
        self.status = status
        self.connection.emit_signal(
            None, PLAYER_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            GLib.Variant("(sa{sv}as)", (PLAYER, {"PlaybackStatus": GLib.Variant("s", status)}, [])))

    def on_root_call(self, connection, sender, path, interface, method, args, invocation):
        invocation.return_value(None)

    def on_root_get(self, connection, sender, path, interface, prop):
        if prop == "Identity":
            return GLib.Variant("s", self.name)
        return GLib.Variant("b", prop == "CanQuit")

    def on_player_call(self, connection, sender, path, interface, method, args, invocation):
        self.calls.append({"method": method, "sender": sender})
        if method == "Play":
            self.set_status("Playing")
        elif method == "Pause":
            if self.status == "Playing":
                self.set_status("Paused")
        elif method == "PlayPause":
            self.set_status("Paused" if self.status == "Playing" else "Playing")
        elif method == "Stop":
            self.set_status("Stopped")
        invocation.return_value(None)

    def on_player_get(self, connection, sender, path, interface, prop):
        if prop == "PlaybackStatus":
            return GLib.Variant("s", self.status)
        return GLib.Variant("b", True)

    def on_control_call(self, connection, sender, path, interface, method, args, invocation):
        result = None
        if method == "SetStatus":
            if args[0] not in STATUSES:
                invocation.return_dbus_error("com.talvira.test.Error", f"no status {args[0]!r}")
                return
            self.set_status(args[0])
        elif method == "Status":
            result = GLib.Variant("(s)", (self.status,))
        elif method == "Calls":
            result = GLib.Variant("(s)", (json.dumps(self.calls),))
        invocation.return_value(result)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in STATUSES):
        raise SystemExit(__doc__)
    name = sys.argv[1]
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    connection.set_exit_on_close(False)
    connection.connect("closed", lambda *a: loop.quit())
    player = MediaPlayer(connection, name, sys.argv[2] if len(sys.argv) == 3 else "Playing")
    connection.register_object(PLAYER_PATH, NODE.lookup_interface("org.mpris.MediaPlayer2"), player.on_root_call,
                               player.on_root_get, None)
    connection.register_object(PLAYER_PATH, NODE.lookup_interface(PLAYER), player.on_player_call,
                               player.on_player_get, None)
    connection.register_object(CONTROL_PATH, NODE.lookup_interface("com.talvira.test.MediaPlayerControl"),
                               player.on_control_call, None, None)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name lost", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, "org.mpris.MediaPlayer2." + name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
