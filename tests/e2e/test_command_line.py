"""The program's command line, answered before anything starts: no display, no session bus."""

import os
import subprocess
import unittest

import harness


def setUpModule():
    harness.require_app()


def run_without_a_desktop(*args: str):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
    return subprocess.run([str(harness.app_path()), *args], capture_output=True, text=True, env=env,
                          timeout=10)


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_answer_on_standard_output_without_a_display(self):
        help_text = run_without_a_desktop("--help")
        self.assertEqual((help_text.returncode, help_text.stderr), (0, ""))
        self.assertTrue(help_text.stdout.startswith("Usage: talvira-desktop [OPTION]...\n"), help_text.stdout)
        options = [line.split()[0] for line in help_text.stdout.splitlines() if line.startswith("  -")]
        self.assertIn("--autostart", options)
        self.assertIn("--version", options)

        version = run_without_a_desktop("--version")
        self.assertEqual((version.returncode, version.stdout, version.stderr), (0, "Talvira 0.1.3\n", ""))

    def test_an_unknown_option_is_one_line_on_standard_error_and_status_two(self):
        for args in (["--bogus"], ["--autostart", "--verbose"], ["file.txt"]):
            out = run_without_a_desktop(*args)
            self.assertEqual(out.returncode, 2, args)
            self.assertEqual(out.stdout, "", args)
            self.assertEqual(len(out.stderr.splitlines()), 1, out.stderr)
            self.assertIn(f"'{args[-1]}'", out.stderr)


if __name__ == "__main__":
    unittest.main()
