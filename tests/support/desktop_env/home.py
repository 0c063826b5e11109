"""The private HOME and the environment every process of the run inherits."""

from __future__ import annotations

import os
import stat

from .environment import Environment

# Nothing from the caller's desktop session may leak in.
_FROM_THE_SESSION = (
    "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER",
    "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "PULSE_SERVER", "PULSE_COOKIE", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "XDG_SESSION_ID", "XDG_SEAT", "ALSA_CONFIG_PATH",
    "GTK_MODULES", "GTK_THEME",
)


def setup_home(env: Environment) -> None:
    home = env.root / "home"
    folders = {
        "HOME": home,
        "XDG_CONFIG_HOME": home / ".config",
        "XDG_DATA_HOME": home / ".local" / "share",
        "XDG_CACHE_HOME": home / ".cache",
        "XDG_STATE_HOME": home / ".local" / "state",
        "XDG_RUNTIME_DIR": env.root / "run",
    }
    for name, path in folders.items():
        path.mkdir(parents=True, exist_ok=True)
        os.environ[name] = str(path)
    os.chmod(home, 0o700)
    os.chmod(folders["XDG_RUNTIME_DIR"], 0o700)

    for name in _FROM_THE_SESSION:
        os.environ.pop(name, None)
    os.environ.update({
        "XDG_SESSION_TYPE": "x11",
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        # GSettings in memory, each process its own; GNOME Shell's keybindings must be seen
        # by every process, so there dconf keeps them (in the private HOME).
        "GSETTINGS_BACKEND": "dconf" if env.desktop == "gnome-shell" else "memory",
        "TALVIRA_TEST_ENV": str(env.root),
        # Which desktop this is, for tests that need one kind: x11, wayland, gnome-shell or kde.
        "TALVIRA_TEST_DESKTOP": env.desktop,
    })


def wayland_session(desktop: str) -> None:
    """A Wayland session of DESKTOP (GNOME or KDE) on the private display."""
    os.environ.update({
        "XDG_SESSION_TYPE": "wayland",
        "GDK_BACKEND": "wayland",
        "XDG_CURRENT_DESKTOP": desktop,
        "WAYLAND_DISPLAY": "talvira-wayland-0",
    })


def wayland_socket_exists() -> bool:
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except OSError:
        return False
