"""gnome-keyring's Secret Service with a fresh "login" keyring as the default collection."""

from __future__ import annotations

import os
import subprocess

from .buses import name_owned
from .environment import Environment


def _default_collection_ready(env: Environment) -> bool:
    out = env.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"])
    return 'object path "/org/freedesktop/secrets/collection/' in out.stdout


def start_keyring(env: Environment) -> None:
    # Created with this password and unlocked; it only lives as long as this run.
    password = os.urandom(24).hex()
    keyring = env.spawn("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                    f"--control-directory={os.environ['XDG_RUNTIME_DIR']}/keyring"],
                        stdin=subprocess.PIPE)
    try:
        keyring.stdin.write(password.encode())
        keyring.stdin.close()
    except OSError:
        pass
    env.wait_for("gnome-keyring-daemon", lambda: name_owned(env, "org.freedesktop.secrets"))
    env.wait_for("the default keyring", lambda: _default_collection_ready(env))
