"""A private desktop for one test run, isolated from the user's session.

The plain desktop is Xvfb with openbox. The others are headless: mutter with the desktop
portal and its GNOME backend (wayland), a whole GNOME Shell with gsd-media-keys
(gnome-shell), or KDE Plasma's KWin with the KDE portal (kde). Each has a private D-Bus
session bus, gnome-keyring's Secret Service unlocked with a throwaway password,
PulseAudio with a null sink whose monitor is the default source, ALSA "default" routed to
PulseAudio, and a temporary HOME with its own XDG folders.

The desktop's own daemons each run as the first process of a PID namespace of their own
(KWin, which must see its clients' process ids, in a process group of its own), so
whatever they start ends with them; everything else started here, and whatever the
command left behind, is found by TALVIRA_TEST_ENV in its environment and stopped.

    from desktop_env import main      # scripts/test-env's command line
    with Environment("kde") as env:   # or in-process: start(env), then run anything
        start(env)
"""

from .cli import main
from .desktops import DESKTOPS, start
from .environment import Environment

__all__ = ["DESKTOPS", "Environment", "main", "start"]
