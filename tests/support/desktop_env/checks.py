"""--check: each component of a started desktop does its job, one line each."""

from __future__ import annotations

import os
import random
import re
import subprocess
import time
from pathlib import Path

from .buses import name_owned
from .environment import Environment
from .gnome_shell import shell_version
from .home import wayland_socket_exists

SUPPORT = Path(__file__).resolve().parent.parent
KEYBINDING = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/talvira-env-check/"
MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys"


class Report:
    def __init__(self):
        self.failures = 0

    def __call__(self, name: str, ok: bool, detail: str) -> None:
        print(f"{name:<10} {'ok  ' if ok else 'FAIL'}  {detail}", flush=True)
        if not ok:
            self.failures += 1


def portal_keyboard(env: Environment) -> bool:
    """The Wayland socket, and the portal offering a keyboard (AvailableDeviceTypes bit 1)."""
    out = env.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                   "--object-path", "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Properties.Get",
                   "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"])
    numbers = re.findall(r"\d+", out.stdout)
    return wayland_socket_exists() and out.returncode == 0 and bool(numbers) and int(numbers[-1]) & 1 == 1


def _wait_for_file(path: Path, seconds: float) -> bool:
    end = time.monotonic() + seconds
    while not path.exists():
        if time.monotonic() >= end:
            return False
        time.sleep(0.05)
    return True


def custom_keybinding(env: Environment) -> bool:
    """A custom keybinding written with gsettings runs its command when Control+Alt+space
    comes in through mutter; the binding is removed again."""
    schema = f"{MEDIA_KEYS}.custom-keybinding:{KEYBINDING}"
    marker = env.root / "keybinding-check"
    for key, value in (("name", "test-env check"), ("command", f"touch {marker}"), ("binding", "<Control><Alt>space")):
        if not env.succeeds(["gsettings", "set", schema, key, value]):
            return False
    if not env.succeeds(["gsettings", "set", MEDIA_KEYS, "custom-keybindings", f"['{KEYBINDING}']"]):
        return False
    time.sleep(0.3)   # gsd-media-keys regrabs
    with env.log("check-keys") as log:
        try:
            subprocess.run(["/usr/bin/python3", str(SUPPORT / "desktop_keys.py"), "gnome"], input=b"tap\nquit\n",
                           stdout=log, stderr=subprocess.STDOUT, timeout=env.deadline_s)
        except subprocess.TimeoutExpired:
            pass
    ok = _wait_for_file(marker, 5)
    env.run(["gsettings", "reset", MEDIA_KEYS, "custom-keybindings"])
    env.run(["gsettings", "reset-recursively", schema])
    return ok


def kde_shortcut(env: Environment) -> bool:
    """The portal's KDE backend binds a shortcut that CreateSession's options carry."""
    out = env.run(["/usr/bin/python3", str(SUPPORT / "portal_client.py"), "shortcuts", "--once", "talvira-env-check",
                   "CTRL+ALT+space"])
    (env.logs / "check-shortcut.log").write_text(out.stderr)
    bound = out.stdout.find('{"bound": [["talvira-env-check", {')
    return out.returncode == 0 and bound >= 0 and out.stdout.find('"trigger_description": "Ctrl+Alt+Space"', bound) >= 0


def _active_window(env: Environment) -> int | None:
    found = re.search(r"window id # (0x[0-9a-f]*)", env.run(["xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW"]).stdout)
    return int(found.group(1), 16) if found and found.group(1) != "0x" else None


def active_window_follows(env: Environment) -> bool:
    """A new xterm becomes the EWMH active window."""
    xterm = env.background(["xterm", "-title", "talvira-env-check", "-e", "sleep", "30"])
    try:
        end = time.monotonic() + 10
        while time.monotonic() < end:
            out = env.run(["xdotool", "search", "--sync", "--limit", "1", "--name", "^talvira-env-check$"],
                          timeout=max(0.1, end - time.monotonic()))
            lines = out.stdout.split()
            window = int(lines[0]) if lines and lines[0].isdigit() else None
            if window is not None and _active_window(env) == window:
                return True
            time.sleep(0.05)
        return False
    finally:
        xterm.terminate()
        xterm.wait()


def _keyring(env: Environment) -> bool:
    value = f"check-{random.randrange(10**9)}"
    stored = env.run(["secret-tool", "store", "--label=talvira-env-check", "service", "talvira-env-check"], input=value)
    errors = stored.stderr
    ok = False
    if stored.returncode == 0:
        got = env.run(["secret-tool", "lookup", "service", "talvira-env-check"])
        errors += got.stderr
        ok = got.stdout == value
        env.run(["secret-tool", "clear", "service", "talvira-env-check"])
    (env.logs / "check-secret.log").write_text(errors)
    return ok


def _alsa(env: Environment) -> tuple[bool, str]:
    """ALSA default -> PulseAudio: a tone played to the null sink is recorded back."""
    recording = env.root / "check.wav"
    with env.log("check-alsa") as log:
        record = subprocess.Popen(["arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "16000", "-c", "1", "-d", "2",
                                   str(recording)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        env.others.append(record)
        time.sleep(0.3)
        tone = subprocess.Popen(["sox", "-q", "-n", "-t", "wav", "-r", "48000", "-c", "2", "-", "synth", "1", "sine", "440",
                                 "vol", "0.5"], stdout=subprocess.PIPE, stderr=log)
        env.others.append(tone)
        try:
            subprocess.run(["paplay"], stdin=tone.stdout, stderr=log, timeout=env.deadline_s)
            tone.stdout.close()
            tone.wait(timeout=env.deadline_s)
        except subprocess.TimeoutExpired:
            tone.kill()
        try:
            status = record.wait(timeout=env.deadline_s)
        except subprocess.TimeoutExpired:
            record.kill()
            status = -9
    if status != 0:
        last = (env.logs / "check-alsa.log").read_text(errors="replace").splitlines()
        return False, f"arecord failed: {last[-1] if last else ''}"
    stat = env.run(["sox", str(recording), "-n", "stat"])
    found = re.search(r"Maximum amplitude:\s+(\S+)", stat.stdout + stat.stderr)
    peak = found.group(1) if found else None
    try:
        ok = float(peak or 0) > 0.1
    except ValueError:
        ok = False
    return ok, f"peak {peak or '?'}"


def check_all(env: Environment) -> bool:
    report = Report()
    if env.desktop == "wayland":
        report("wayland", portal_keyboard(env),
               f"WAYLAND_DISPLAY={os.environ['WAYLAND_DISPLAY']}, RemoteDesktop portal offers a keyboard")
    elif env.desktop == "gnome-shell":
        version = shell_version(env)
        number = re.sub(r"[^0-9.]", "", version or "")
        report("shell", version is not None,
               f"WAYLAND_DISPLAY={os.environ['WAYLAND_DISPLAY']}, GNOME Shell {number or '?'} on a private system bus")
        report("portal", portal_keyboard(env), "RemoteDesktop portal offers a keyboard")
        report("keybinding", custom_keybinding(env), "a custom keybinding in dconf runs on Control+Alt+space")
    elif env.desktop == "kde":
        report("kwin", wayland_socket_exists() and name_owned(env, "org.kde.kglobalaccel"),
               f"WAYLAND_DISPLAY={os.environ['WAYLAND_DISPLAY']}, KWin owns org.kde.kglobalaccel")
        report("portal", portal_keyboard(env), "RemoteDesktop portal offers a keyboard")
        report("shortcut", kde_shortcut(env), "GlobalShortcuts binds a shortcut given in CreateSession")
    else:
        report("display", active_window_follows(env), f"DISPLAY={os.environ['DISPLAY']}, openbox keeps _NET_ACTIVE_WINDOW")

    report("dbus", env.succeeds(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"]),
           f"DBUS_SESSION_BUS_ADDRESS={os.environ['DBUS_SESSION_BUS_ADDRESS']}")
    report("keyring", _keyring(env), "secret-tool store and lookup through the Secret Service")
    info = env.run(["pactl", "info"]).stdout
    report("pulse", "Default Sink: talvira_null" in info and "Default Source: talvira_null.monitor" in info,
           f"PULSE_SERVER={os.environ['PULSE_SERVER']}, default source talvira_null.monitor")
    ok, detail = _alsa(env)
    report("alsa", ok, f"arecord -D default hears paplay through the null sink ({detail})")
    inside = all(os.environ[name].startswith(f"{env.root}/") for name in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"))
    report("home", inside, f"HOME={os.environ['HOME']}")
    return report.failures == 0
