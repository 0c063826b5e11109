"""Stopping a run: the command, whatever it left behind, then the components in reverse
order of start, then the temporary tree."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .environment import Environment


def _state(pid: int) -> tuple[str, int] | None:
    """The state letter and the parent of a process, None once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    return fields[0], int(fields[1])


def alive(process: subprocess.Popen | int) -> bool:
    """A zombie no longer counts as alive; a child of ours that ended is reaped here."""
    if isinstance(process, subprocess.Popen):
        return process.poll() is None
    state = _state(process)
    return state is not None and state[0] != "Z"


def children(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            state = _state(int(entry.name))
            if state is not None and state[1] == pid:
                found.append(int(entry.name))
    return found


def leftovers(root: Path) -> list[int]:
    """Every process started here carries TALVIRA_TEST_ENV=ROOT in its environment; those
    that the command left behind (however they detached) are found by it. Processes inside
    the desktop's PID namespaces end with their namespace, and are not looked at."""
    marker = f"TALVIRA_TEST_ENV={root}".encode()
    own_ns = os.readlink("/proc/self/ns/pid")
    me = os.getpid()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == me:
            continue
        try:
            if os.readlink(entry / "ns" / "pid") != own_ns:
                continue
            if marker in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def _kill(pid: int, sig: int) -> bool:
    try:
        os.kill(pid, sig)
        return True
    except OSError:
        return False


def _signal(popen: subprocess.Popen, sig: int) -> bool:
    """Signals a child of ours unless it was reaped already (its pid may be another's now)."""
    if popen.poll() is not None:
        return False
    try:
        popen.send_signal(sig)
        return True
    except OSError:
        return False


def _killpg(pgid: int, sig: int) -> bool:
    try:
        os.killpg(pgid, sig)
        return True
    except OSError:
        return False


def stop_all(env: Environment) -> None:
    from .environment import GROUP, NAMESPACE

    # Whatever comes in now is ignored until everything is stopped.
    handlers = {sig: signal.signal(sig, signal.SIG_IGN) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}

    waiting: list[subprocess.Popen | int] = []
    if env.command is not None:
        _signal(env.command, signal.SIGTERM)
    ours = {d.pid for d in env.daemons}
    for pid in leftovers(env.root):
        if pid not in ours and _kill(pid, signal.SIGTERM):
            waiting.append(pid)
    for d in reversed(env.daemons):
        if d.kind == NAMESPACE:
            # unshare ignores TERM while its namespace runs. KILL of the namespace's first
            # process ends everything in it; unshare then reaps it and exits itself.
            if d.popen.poll() is None:
                for child in children(d.pid):
                    _kill(child, signal.SIGKILL)
            waiting.append(d.popen)
        elif d.kind == GROUP:
            if d.popen.poll() is None and _killpg(d.pid, signal.SIGTERM):
                waiting.append(d.popen)
        elif _signal(d.popen, signal.SIGTERM):
            waiting.append(d.popen)

    end = time.monotonic() + 3
    while any(alive(p) for p in waiting) and time.monotonic() < end:
        time.sleep(0.1)

    for p in waiting:
        if isinstance(p, subprocess.Popen):
            _signal(p, signal.SIGKILL)
        else:
            _kill(p, signal.SIGKILL)
    for pid in leftovers(env.root):
        _kill(pid, signal.SIGKILL)
    for d in env.daemons:
        if d.kind == GROUP:
            _killpg(d.pid, signal.SIGKILL)

    for popen in [d.popen for d in env.daemons] + env.others + ([env.command] if env.command else []):
        if popen.returncode is None:
            _signal(popen, signal.SIGKILL)
            try:
                popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass

    keep = os.environ.get("TALVIRA_ENV_KEEP_LOGS")
    if keep:
        try:
            dest = Path(keep) / env.logs.name if Path(keep).is_dir() else Path(keep)
            shutil.copytree(env.logs, dest, dirs_exist_ok=True)
        except OSError:
            pass
    shutil.rmtree(env.root, ignore_errors=True)
    for sig, handler in handlers.items():
        signal.signal(sig, handler)
