"""scripts/test-env's command line:

    scripts/test-env [--wayland|--gnome-shell|--kde] -- CMD [ARG...]   run CMD inside it,
                                                                      exit with CMD's status
    scripts/test-env [--wayland|--gnome-shell|--kde] --check           start it, check every
                                                                      component

Everything is stopped and removed afterwards, whatever CMD did, and on SIGINT, SIGTERM or
SIGHUP (passed on to CMD while it runs)."""

from __future__ import annotations

import signal
import subprocess
import sys

from .checks import check_all
from .desktops import start
from .environment import Environment, Failed, say

_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _usage(program: str) -> int:
    print(f"usage: {program} [--wayland|--gnome-shell|--kde] -- CMD [ARG...]", file=sys.stderr)
    print(f"       {program} [--wayland|--gnome-shell|--kde] --check", file=sys.stderr)
    return 2


def _status(returncode: int) -> int:
    """A shell's view of how CMD ended: its status, or 128 + the signal that ended it."""
    return 128 - returncode if returncode < 0 else returncode


def _run_command(env: Environment, argv: list[str]) -> int:
    # CMD stays in the caller's foreground process group and keeps its standard input, so
    # an interactive command works too.
    try:
        env.command = subprocess.Popen(argv)
    except FileNotFoundError:
        say(f"{argv[0]}: command not found")
        return 127
    except OSError as e:
        say(f"{argv[0]}: {e.strerror}")
        return 126
    # A signal handler passes the signal on; the wait goes on until CMD itself ends.
    status = _status(env.command.wait())
    env.command = None
    return status


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv if argv is None else argv
    program, args = argv[0], argv[1:]
    desktop = "x11"
    if args and args[0] in ("--wayland", "--gnome-shell", "--kde"):
        desktop = args.pop(0)[2:]
    if args[:1] == ["--"] and len(args) > 1:
        mode, command = "run", args[1:]
    elif args == ["--check"]:
        mode, command = "check", []
    else:
        return _usage(program)

    env = Environment(desktop)

    def on_signal(signum, _frame):
        if env.command is not None:
            try:
                env.command.send_signal(signum)
            except OSError:
                pass
        else:
            raise SystemExit(128 + signum)

    for sig in _SIGNALS:
        signal.signal(sig, on_signal)
    with env:
        try:
            start(env)
        except Failed:
            return 1
        if mode == "check":
            return 0 if check_all(env) else 1
        return _run_command(env, command)
