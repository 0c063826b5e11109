"""The private D-Bus buses, and which services they may activate."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from .environment import Environment

_POLICY = """  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>{extra}
  </policy>"""

_HEAD = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
"""


def _services() -> Path:
    path = Path(os.environ["XDG_DATA_HOME"]) / "dbus-1" / "services"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _get_id(env: Environment, bus: str) -> bool:
    return env.succeeds(["dbus-send", f"--{bus}", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"])


def start_session_bus(env: Environment) -> None:
    services = _services()
    runtime = os.environ["XDG_RUNTIME_DIR"]
    # Only services placed in the private folder can be activated, so nothing from the
    # machine (a real portal, dconf, the accessibility bus) starts here.
    config = env.root / "bus.conf"
    config.write_text(_HEAD + f"""  <type>session</type>
  <keep_umask/>
  <listen>unix:path={runtime}/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
{_POLICY.format(extra="")}
</busconfig>
""")
    env.spawn("dbus", ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--nosyslog"])
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={runtime}/bus"
    env.wait_for("the D-Bus session bus", lambda: _get_id(env, "session"))


def start_system_bus(env: Environment) -> None:
    """/run/systemd/seats exists on this machine, so mutter asks logind on the system bus;
    a private one answers that nothing is there."""
    config = env.root / "system-bus.conf"
    config.write_text(_HEAD + f"""  <type>system</type>
  <listen>unix:path={env.root}/system-bus</listen>
  <auth>EXTERNAL</auth>
{_POLICY.format(extra=chr(10) + '    <allow user="*"/>')}
</busconfig>
""")
    env.spawn_ns("system-bus", ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--nosyslog"])
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={env.root}/system-bus"
    env.wait_for("the private system bus", lambda: _get_id(env, "system"))


def name_owned(env: Environment, name: str) -> bool:
    out = env.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", f"string:{name}"])
    return out.returncode == 0 and "boolean true" in out.stdout


def gdbus_get(env: Environment, dest: str, path: str, interface: str, prop: str) -> str:
    """A property through gdbus, its output and errors as one text (no trailing newline);
    each call waits 3 s at most (not D-Bus's 25 s), so a service that answers late is asked
    again within the deadline."""
    out = env.run(["gdbus", "call", "--session", "--timeout", "3", "--dest", dest, "--object-path", path,
                   "--method", "org.freedesktop.DBus.Properties.Get", interface, prop])
    return (out.stdout + out.stderr).rstrip("\n") if out.returncode == 0 else ""


def allow_activation(env: Environment, *names: str) -> None:
    """The bus activates only what is placed in the private service folder: NAMES are those
    of the machine's own service files."""
    services = _services()
    for name in names:
        try:
            lines = Path(f"/usr/share/dbus-1/services/{name}.service").read_text().splitlines(keepends=True)
        except OSError:
            env.fail(f"the service file of {name} is missing (scripts/setup installs it)")
        # Started by the bus itself, never through the machine's systemd.
        kept = [line for line in lines if not line.startswith("SystemdService=")]
        (services / f"{name}.service").write_text("".join(kept))


def portal_backends(env: Environment, *names: str) -> None:
    """The portal's backends are the desktop's own: xdg-desktop-portal falls back to any
    installed backend for an interface the desktop's lacks (GNOME 43 would get KDE's
    GlobalShortcuts, unreachable here), so it reads only the named ones' files
    (NAME.portal: gnome, gtk, ...)."""
    folder = env.root / "portals"
    folder.mkdir(exist_ok=True)
    for name in names:
        try:
            shutil.copy(f"/usr/share/xdg-desktop-portal/portals/{name}.portal", folder)
        except OSError:
            env.fail(f"the portal backend {name} is missing (scripts/setup installs it)")
    os.environ["XDG_DESKTOP_PORTAL_DIR"] = str(folder)
