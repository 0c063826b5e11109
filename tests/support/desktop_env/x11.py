"""Xvfb with openbox, which keeps the EWMH active window."""

from __future__ import annotations

import os
import select
import time
from pathlib import Path

from .environment import Environment

# Focus follows newly mapped windows; no desktops to switch between.
_OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
"""


def _read_display(env: Environment, fd: int) -> str:
    """The display number Xvfb writes on FD once it listens ("" at its end or the deadline)."""
    data = b""
    end = time.monotonic() + env.deadline_s
    while b"\n" not in data:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 64)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace").strip()


def _wm_running(env: Environment) -> bool:
    out = env.run(["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"])
    return out.returncode == 0 and "window id #" in out.stdout


def start_openbox(env: Environment) -> None:
    # -displayfd lets the server pick a free display number itself, so parallel runs never
    # race for the same one.
    read_end, write_end = os.pipe()
    try:
        env.spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                           "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        number = _read_display(env, read_end)
    finally:
        os.close(read_end)
    if not number:
        env.fail("Xvfb did not report a display")
    os.environ["DISPLAY"] = f":{number}"

    rc = Path(os.environ["XDG_CONFIG_HOME"]) / "openbox" / "rc.xml"
    rc.parent.mkdir(parents=True, exist_ok=True)
    rc.write_text(_OPENBOX_RC)
    env.spawn("openbox", ["openbox", "--sm-disable", "--config-file", str(rc)])
    env.wait_for("openbox", lambda: _wm_running(env))
