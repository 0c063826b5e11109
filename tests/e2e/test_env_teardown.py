"""scripts/test-env leaves nothing behind: after a run on each headless desktop no process
of it is left (the desktop's daemons, what the bus started, and what the command left
detached), and its temporary tree is gone."""

import os
import subprocess
import time
import unittest
from pathlib import Path

import harness

TEST_ENV = harness.REPO / "scripts" / "test-env"


def setUpModule():
    harness.require_test_env()


def processes_of(root: str) -> list[str]:
    """Processes whose environment names this test environment, with their command lines."""
    marker = f"TALVIRA_TEST_ENV={root}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker in (entry / "environ").read_bytes().split(b"\0"):
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
                found.append(f"{entry.name} {command}")
        except OSError:
            continue  # gone meanwhile, or a zombie
    return found


class TeardownTest(unittest.TestCase):
    def test_nothing_outlives_a_run_on_each_desktop(self):
        # The command leaves a detached process behind, as a careless test might.
        command = 'echo "$TALVIRA_TEST_ENV"; setsid sleep 300 </dev/null >/dev/null 2>&1 &'
        for desktop in ("gnome-shell", "kde"):
            with self.subTest(desktop=desktop):
                env = {k: v for k, v in os.environ.items() if k != "TALVIRA_TEST_ENV"}
                out = subprocess.run([str(TEST_ENV), f"--{desktop}", "--", "sh", "-c", command], env=env,
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stderr)
                root = out.stdout.strip()
                self.assertTrue(root.startswith("/"), out.stdout)
                # A process that just ended may still be waiting for its parent for a moment.
                end = time.monotonic() + 5
                while processes_of(root) and time.monotonic() < end:
                    time.sleep(0.1)
                self.assertEqual(processes_of(root), [])
                self.assertFalse(Path(root).exists())
                self.assertEqual(out.stderr, "", "no stray output")


if __name__ == "__main__":
    unittest.main()
