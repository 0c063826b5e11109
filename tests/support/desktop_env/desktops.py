"""The four desktops, each started in the same order: HOME, what must precede the bus, the
bus, the desktop, then the keyring and the sound server."""

from __future__ import annotations

from .buses import start_session_bus
from .environment import Environment
from .gnome_shell import prepare_gnome_shell, start_gnome_shell
from .home import setup_home
from .keyring import start_keyring
from .kwin import prepare_kwin, start_kwin
from .mutter import start_mutter
from .sound import start_pulse
from .x11 import start_openbox

# desktop: (before the session bus, after it)
DESKTOPS = {
    "x11": (start_openbox, None),
    "wayland": (None, start_mutter),
    "gnome-shell": (prepare_gnome_shell, start_gnome_shell),
    "kde": (prepare_kwin, start_kwin),
}


def start(env: Environment) -> None:
    """Starts ENV's desktop with everything around it; fails (Failed) if any part does not
    come up."""
    before, after = DESKTOPS[env.desktop]
    setup_home(env)
    if before:
        before(env)
    start_session_bus(env)
    if after:
        after(env)
    start_keyring(env)
    start_pulse(env)
    env.check_alive()
