"""Headless KDE Plasma's KWin (run from a copy of its binary, whose file capability this
machine refuses), with xdg-desktop-portal, its KDE backend and the permission store as the
only services the private bus can activate."""

from __future__ import annotations

import os
import shutil

from .buses import allow_activation, gdbus_get, name_owned, portal_backends
from .environment import Environment
from .home import wayland_session, wayland_socket_exists


def portal_answers(env: Environment) -> bool:
    return bool(gdbus_get(env, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                          "org.freedesktop.portal.GlobalShortcuts", "version"))


def prepare_kwin(env: Environment) -> None:
    """Before the session bus starts: what it activates inherits this environment."""
    wayland_session("KDE")
    os.environ["QT_QPA_PLATFORM"] = "wayland"
    allow_activation(env, "org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.PermissionStore",
                     "org.freedesktop.impl.portal.desktop.kde")
    portal_backends(env, "kde")


def start_kwin(env: Environment) -> None:
    # The installed binary carries a file capability that this machine refuses to exec
    # with; a plain copy runs.
    (env.root / "bin").mkdir(exist_ok=True)
    kwin = env.root / "bin" / "kwin_wayland"
    try:
        shutil.copy("/usr/bin/kwin_wayland", kwin)
    except OSError:
        env.fail("kwin_wayland is missing (scripts/setup installs it)")
    # Not in a PID namespace: KWin offers its privileged Wayland interfaces (the portal's
    # input and screen casting) only to clients it recognises by their process id.
    env.spawn_group("kwin", [str(kwin), "--virtual", "--no-lockscreen", "--socket", os.environ["WAYLAND_DISPLAY"],
                             "--width", "1280", "--height", "800"])
    env.wait_for("KWin", wayland_socket_exists)
    # KWin owns the global shortcuts service itself, shortly after it starts.
    env.wait_for("KWin's global shortcuts", lambda: name_owned(env, "org.kde.kglobalaccel"))
    env.wait_for("xdg-desktop-portal with its KDE backend", lambda: portal_answers(env))
