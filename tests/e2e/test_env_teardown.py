"""scripts/test-env leaves nothing behind: after a run on each headless desktop no process
of it is left (the desktop's daemons, what the bus started, and what the command left
detached), and its temporary tree is gone. The same holds when the run is interrupted by a
signal or a component does not come up, and the exit status tells which it was."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness

TEST_ENV = harness.REPO / "scripts" / "test-env"
# The command leaves a detached process behind, as a careless test might.
CARELESS = 'echo "$TALVIRA_TEST_ENV"; setsid sleep 300 </dev/null >/dev/null 2>&1 &'


def setUpModule():
    harness.require_test_env()


def processes_of(root: str) -> list[str]:
    """Processes whose environment names this test environment (or one under ROOT/, when
    ROOT is a TMPDIR of test environments), with their command lines."""
    exact, under = f"TALVIRA_TEST_ENV={root}".encode(), f"TALVIRA_TEST_ENV={root}/".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            variables = (entry / "environ").read_bytes().split(b"\0")
            if any(v == exact or v.startswith(under) for v in variables):
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
                found.append(f"{entry.name} {command}")
        except OSError:
            continue  # gone meanwhile, or a zombie
    return found


def outer_environment(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "TALVIRA_TEST_ENV"}
    env.update(extra)
    return env


class TeardownTest(unittest.TestCase):
    def assert_nothing_left(self, root: str) -> None:
        # A process that just ended may still be waiting for its parent for a moment.
        end = time.monotonic() + 5
        while processes_of(root) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(processes_of(root), [])

    def test_nothing_outlives_a_run_on_each_desktop(self):
        for desktop in ("gnome-shell", "kde"):
            with self.subTest(desktop=desktop):
                out = subprocess.run([str(TEST_ENV), f"--{desktop}", "--", "sh", "-c", CARELESS], env=outer_environment(),
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stderr)
                root = out.stdout.strip()
                self.assertTrue(root.startswith("/"), out.stdout)
                self.assert_nothing_left(root)
                self.assertFalse(Path(root).exists())
                self.assertEqual(out.stderr, "", "no stray output")

    def test_a_signal_while_the_command_runs_reaches_it_and_ends_the_run(self):
        # The command's status is the run's: 128 + the signal that ended it.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                run = subprocess.Popen([str(TEST_ENV), "--", "sh", "-c", CARELESS + " exec sleep 300"],
                                       env=outer_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    ready, _, _ = select.select([run.stdout], [], [], 60)
                    self.assertTrue(ready, "the command did not start within 60 s")
                    root = run.stdout.readline().decode().strip()
                    self.assertTrue(root.startswith("/"), root)
                    run.send_signal(sig)
                    self.assertEqual(run.wait(timeout=60), 128 + sig)
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.wait()
                    run.stdout.close()
                    run.stderr.close()
                self.assert_nothing_left(root)
                self.assertFalse(Path(root).exists())

    def test_a_component_that_does_not_come_up_ends_the_run_with_its_logs(self):
        # With no time at all to wait, Xvfb (already started) never reports its display.
        tmp = tempfile.mkdtemp(prefix="talvira-teardown.")
        self.addCleanup(shutil.rmtree, tmp, True)
        out = subprocess.run([str(TEST_ENV), "--", "touch", f"{tmp}/ran"], capture_output=True, text=True, timeout=60,
                             env=outer_environment(TMPDIR=tmp, TALVIRA_ENV_TIMEOUT="0"))
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("test-env: Xvfb did not report a display", out.stderr)
        self.assert_nothing_left(tmp)
        self.assertEqual(os.listdir(tmp), [], "the command never ran and the tree is gone")


if __name__ == "__main__":
    unittest.main()
