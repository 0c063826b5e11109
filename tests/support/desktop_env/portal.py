"""xdg-desktop-portal with the backends of the desktop, started here rather than by the
bus, which activates nothing from the machine."""

from __future__ import annotations

import os
import re

from .buses import name_owned, portal_backends
from .environment import Environment

KDE_BACKEND_SERVICE = "/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service"


def start_kde_backend(env: Environment) -> None:
    """KDE's backend with the Wayland display in its environment (the bus's has none),
    from the program its service file names."""
    try:
        with open(KDE_BACKEND_SERVICE) as f:
            found = re.findall(r"^Exec=(.*)$", f.read(), re.MULTILINE)
    except OSError:
        found = []
    program = found[0] if found else ""
    if not program or not os.access(program, os.X_OK):
        env.fail("the portal's KDE backend is missing (scripts/setup installs it)")
    env.spawn("portal-kde", [program])
    env.wait_for("xdg-desktop-portal-kde", lambda: name_owned(env, "org.freedesktop.impl.portal.desktop.kde"))


def start_gnome_portal(env: Environment, *backends: str) -> None:
    """The portal and its GNOME backend, the backend first; BACKENDS are the portal files
    it may read."""
    portal_backends(env, *backends)
    env.spawn("portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome"])
    env.wait_for("xdg-desktop-portal-gnome", lambda: name_owned(env, "org.freedesktop.impl.portal.desktop.gnome"))
    env.spawn("portal", ["/usr/libexec/xdg-desktop-portal"])
    env.wait_for("xdg-desktop-portal", lambda: name_owned(env, "org.freedesktop.portal.Desktop"))
