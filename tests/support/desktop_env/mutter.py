"""Headless mutter as a Wayland compositor (no Xwayland) with one virtual monitor, and
xdg-desktop-portal with its GNOME backend, which offers the RemoteDesktop portal (keyboard
input) through mutter."""

from __future__ import annotations

import os

from .buses import name_owned
from .environment import Environment
from .home import wayland_session, wayland_socket_exists
from .portal import start_gnome_portal


def start_mutter(env: Environment) -> None:
    wayland_session("GNOME")
    env.spawn("mutter", ["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
                         "--wayland-display", os.environ["WAYLAND_DISPLAY"]])
    env.wait_for("mutter", lambda: wayland_socket_exists() and name_owned(env, "org.gnome.Mutter.RemoteDesktop"))
    start_gnome_portal(env, "gnome", "gtk", "gnome-keyring")
