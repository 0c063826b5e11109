"""A whole headless GNOME Shell: a second private bus as the system bus, GSettings kept by
dconf on the private bus (so that every process sees what another wrote), gsd-media-keys
running the custom keybindings, and the portal with its GNOME backend. With
TALVIRA_ENV_KDE_PORTAL=1 the portal also has KDE's backend, as on a GNOME machine that once
installed Plasma: it offers GlobalShortcuts there, and binds nothing without KDE's
shortcut daemon."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

from .buses import allow_activation, gdbus_get, start_system_bus
from .environment import Environment, say
from .home import wayland_session, wayland_socket_exists
from .portal import start_gnome_portal, start_kde_backend


def shell_version(env: Environment) -> str | None:
    """GNOME Shell's version as it answers on the bus, None while it does not."""
    if not wayland_socket_exists():
        return None
    return gdbus_get(env, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "ShellVersion") or None


def _shell_gone(env: Environment) -> bool:
    out = env.run(["gdbus", "call", "--session", "--timeout", "3", "--dest", "org.freedesktop.DBus",
                   "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                   "org.gnome.Shell"])
    return out.stdout.strip() == "(false,)"


def _overview_is(env: Environment, answer: str) -> bool:
    return gdbus_get(env, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive") == answer


def _media_keys_grabbed(log: Path) -> bool:
    """gsd-media-keys has grabbed its keys once GNOME Shell answered its GrabAccelerators
    call: seen on the bus (which allows monitoring)."""
    text = log.read_text(errors="replace")
    call = re.search(r"^method call .* sender=(\S+) .*serial=(\d+) .*member=GrabAccelerators$", text, re.MULTILINE)
    if not call:
        return False
    sender, serial = call.group(1), call.group(2)
    answer = rf"^method return .* destination={re.escape(sender)} serial=\d+ reply_serial={serial}$"
    return re.search(answer, text, re.MULTILINE) is not None


def _spawn_shell(env: Environment) -> subprocess.Popen:
    return env.spawn_ns("gnome-shell", ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                        "1280x800", f"--wayland-display={os.environ['WAYLAND_DISPLAY']}"])


def prepare_gnome_shell(env: Environment) -> None:
    """Before the session bus starts."""
    allow_activation(env, "ca.desrt.dconf")


def start_gnome_shell(env: Environment) -> None:
    wayland_session("GNOME")
    start_system_bus(env)
    first = _spawn_shell(env)
    if not env.poll_until(lambda: shell_version(env) is not None):
        # Now and then a headless shell sets up its display and then never answers on the bus
        # (under load, about one start in twenty): it is ended and started once more.
        say(f"GNOME Shell did not answer within {env.deadline_s:g}s; starting it again")
        env.forget(first)
        first.kill()
        env.wait_for("the first GNOME Shell's end", lambda: _shell_gone(env))
        try:
            os.replace(env.logs / "gnome-shell.log", env.logs / "gnome-shell-first.log")
        except OSError:
            pass
        runtime = Path(os.environ["XDG_RUNTIME_DIR"])
        for name in (os.environ["WAYLAND_DISPLAY"], os.environ["WAYLAND_DISPLAY"] + ".lock"):
            (runtime / name).unlink(missing_ok=True)
        _spawn_shell(env)
        env.wait_for("GNOME Shell", lambda: shell_version(env) is not None)
    # The shell opens its overview once its start-up is complete, and typed keys then go to
    # its search: closed, as a user does before typing anywhere.
    env.wait_for("GNOME Shell's start-up", lambda: _overview_is(env, "(<true>,)"))
    env.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell",
             "--method", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>"])
    env.wait_for("GNOME Shell's overview closed", lambda: _overview_is(env, "(<false>,)"))

    # Started only now, with the Wayland display set: on the bus name alone it may come
    # before the shell takes its grabs, and bind nothing.
    log = env.logs / "grab-monitor.log"
    with open(log, "wb") as out:
        monitor = env.background(["dbus-monitor", "--session", "type='method_call',member='GrabAccelerators'",
                                  "type='method_return'"], stdout=out)
    env.spawn_ns("media-keys", ["/usr/libexec/gsd-media-keys"])
    env.wait_for("gsd-media-keys' key grab", lambda: _media_keys_grabbed(log))
    monitor.terminate()
    try:
        monitor.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass   # killed at the end with the rest

    backends = ["gnome", "gtk", "gnome-keyring", "gnome-shell"]
    if os.environ.get("TALVIRA_ENV_KDE_PORTAL") == "1":
        backends.append("kde")
        start_kde_backend(env)
    start_gnome_portal(env, *backends)
