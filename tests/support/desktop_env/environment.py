"""One run's temporary tree, its daemons, and the waits of its start-up."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from . import cleanup

# How a daemon is ended: the first process of a PID namespace of its own (ended with all
# of it by KILL of that process), the leader of a process group of its own (ended with the
# group), or a plain child.
PLAIN, NAMESPACE, GROUP = "plain", "namespace", "group"


class Failed(Exception):
    """A component did not come up: the run ends with status 1."""


@dataclass
class Daemon:
    popen: subprocess.Popen
    kind: str

    @property
    def pid(self) -> int:
        return self.popen.pid


def _ignore_interrupts() -> None:
    # As a shell's background job: Control+C at the terminal reaches the command, and the
    # components keep running until they are stopped in order.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


def say(message: str) -> None:
    print(f"test-env: {message}", file=sys.stderr, flush=True)


class Environment:
    """The temporary tree of one run (HOME, runtime folder, logs) and what runs in it.

    Starting a desktop changes os.environ: every process started afterwards is inside it.
    Used as a context manager it is stopped and removed on leaving, whatever happened."""

    def __init__(self, desktop: str, deadline_s: float | None = None):
        self.desktop = desktop
        if deadline_s is None:
            deadline_s = float(os.environ.get("TALVIRA_ENV_TIMEOUT") or 20)
        self.deadline_s = deadline_s
        base = os.environ.get("TMPDIR") or "/tmp"
        self.root = Path(tempfile.mkdtemp(prefix="talvira-env.", dir=base))
        os.chmod(self.root, 0o700)
        self.logs = self.root / "logs"
        self.logs.mkdir()
        self.daemons: list[Daemon] = []   # stopped in reverse order
        self.others: list[subprocess.Popen] = []   # ended already, or stopped as leftovers
        self.command: subprocess.Popen | None = None
        self.stopping = False

    def __enter__(self) -> Environment:
        return self

    def __exit__(self, *exc) -> None:
        self.teardown()

    # --- starting processes -------------------------------------------------------

    def log(self, name: str):
        return open(self.logs / f"{name}.log", "wb")

    def spawn(self, log: str | None, argv: list[str], kind: str = PLAIN, stdin=subprocess.DEVNULL,
              pass_fds: tuple[int, ...] = ()) -> subprocess.Popen:
        """Starts a daemon, its output in logs/LOG.log (or nowhere), stopped by teardown."""
        if kind == NAMESPACE:
            argv = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--", *argv]
        out = self.log(log) if log else None
        try:
            popen = subprocess.Popen(argv, stdin=stdin, stdout=out or subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT if out else subprocess.DEVNULL,
                                     pass_fds=pass_fds, start_new_session=(kind == GROUP),
                                     preexec_fn=_ignore_interrupts)
        except OSError as e:
            self.fail(f"{argv[0]} could not start: {e.strerror} (scripts/setup installs it)")
        finally:
            if out:
                out.close()
        self.daemons.append(Daemon(popen, kind))
        return popen

    def spawn_ns(self, log: str, argv: list[str]) -> subprocess.Popen:
        """As the first process of a PID namespace of its own (with its own /proc):
        whatever it starts ends with it, and nothing of it outlives the run."""
        return self.spawn(log, argv, NAMESPACE)

    def spawn_group(self, log: str, argv: list[str]) -> subprocess.Popen:
        """As the leader of a process group of its own, ended with all of it: for a daemon
        that must see its clients' process ids (which a PID namespace hides)."""
        return self.spawn(log, argv, GROUP)

    def background(self, argv: list[str], stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL) -> subprocess.Popen:
        """A helper that is no component (a monitor, a window): its owner ends it."""
        popen = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                                 preexec_fn=_ignore_interrupts)
        self.others.append(popen)
        return popen

    def forget(self, popen: subprocess.Popen) -> None:
        """A daemon no longer counted as a component (ended on purpose)."""
        self.daemons = [d for d in self.daemons if d.popen is not popen]
        self.others.append(popen)

    # --- waiting ------------------------------------------------------------------

    def run(self, argv: list[str], input: str | None = None, timeout: float | None = None) -> subprocess.CompletedProcess:
        """Runs a short command, its output captured; one that does not end within the
        deadline counts as failed (status -9)."""
        try:
            return subprocess.run(argv, input=input, capture_output=True, text=True,
                                  timeout=self.deadline_s if timeout is None else timeout)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(argv, -9, e.stdout or "", e.stderr or "")
        except OSError as e:
            return subprocess.CompletedProcess(argv, 127, "", str(e))

    def succeeds(self, argv: list[str]) -> bool:
        return self.run(argv).returncode == 0

    def poll_until(self, check: Callable[[], bool], deadline_s: float | None = None) -> bool:
        """Asks CHECK every 50 ms until it holds; False once the deadline passed."""
        end = time.monotonic() + (self.deadline_s if deadline_s is None else deadline_s)
        while True:
            try:
                if check():
                    return True
            except OSError:
                pass
            if time.monotonic() >= end:
                return False
            time.sleep(0.05)

    def wait_for(self, what: str, check: Callable[[], bool]) -> None:
        if not self.poll_until(check):
            self.fail(f"{what} did not come up within {self.deadline_s:g}s")

    def fail(self, message: str):
        """Ends the start-up with MESSAGE and the end of each component's log."""
        say(message)
        for f in sorted(self.logs.glob("*.log")):
            try:
                lines = f.read_bytes().splitlines()
            except OSError:
                continue
            if not lines:
                continue
            say(f"--- {f.name}")
            sys.stderr.write(b"\n".join(lines[-20:]).decode(errors="replace") + "\n")
        sys.stderr.flush()
        raise Failed(message)

    def check_alive(self) -> None:
        for d in self.daemons:
            if not cleanup.alive(d.popen):
                self.fail("a component stopped during start-up")

    # --- the end --------------------------------------------------------------------

    def teardown(self) -> None:
        if self.stopping:
            return
        self.stopping = True
        cleanup.stop_all(self)
