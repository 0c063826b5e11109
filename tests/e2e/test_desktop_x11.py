"""The real binary on an X11 session: it holds the dictation shortcut as a key grab, its
device setup commands report the true state, and its microphone test hears the test
environment's PulseAudio source."""

import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
from harness import Profile


_keep_alive = None


def setUpModule():
    harness.require_test_env()
    harness.require_app()
    answer_microphone_at_once()


def answer_microphone_at_once():
    """An idle null sink feeds its monitor in blocks of about two seconds, so a first
    capture can wait that long (a real microphone answers at once). A silent low-latency
    stream keeps it rendering in small blocks; one capture lets it settle. Ended by
    tearDownModule."""
    global _keep_alive
    _keep_alive = subprocess.Popen(
        ["pacat", "--raw", "--latency-msec=20", "--rate=48000", "--channels=2", "--format=s16le"],
        stdin=open("/dev/zero", "rb"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    harness.run(["arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "16000", "-c", "1", "-s", "1",
                 "/dev/null"], timeout=10)


def tearDownModule():
    if _keep_alive:
        _keep_alive.terminate()
        _keep_alive.wait(10)


class Terminal:
    """An xterm whose keyboard input goes unchanged into a file."""

    def __init__(self, title: str):
        self.title = title
        handle, name = tempfile.mkstemp(prefix="talvira-e2e-term-")
        os.close(handle)
        os.unlink(name)
        self.output = Path(name)
        script = f"stty -icanon -echo -isig -ixon; exec cat > '{self.output}'"
        env = dict(os.environ, LC_ALL="C.UTF-8")
        self.process = subprocess.Popen(
            ["xterm", "-u8", "-title", title, "-e", "sh", "-c", script],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        self.window = harness.wait_until(
            lambda: self.output.exists() and (harness.find_windows(title) or [None])[0],
            20, f"xterm {title}",
        )
        harness.run(["xdotool", "windowactivate", "--sync", str(self.window)])
        harness.wait_until(lambda: harness.active_window() == self.window, 10, f"{title} active")

    def typed(self) -> bytes:
        return self.output.read_bytes()

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.output.unlink(missing_ok=True)


class DesktopOnX11Test(unittest.TestCase):
    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        self.app = harness.AutomatedApp(self.profile)
        self.addCleanup(self.app.stop)
        self.session = self.app.session
        self.app.window_handle(overlay=False)
        self.session.wait_for_bridge()

    def test_shortcut_is_registered_at_start(self):
        kind, snapshot = self.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        self.assertEqual(
            snapshot["shortcut"], {"available": True, "description": "Control+Alt+Space", "wayland": False}
        )

    def test_the_app_holds_the_combination(self):
        terminal = Terminal("talvira-e2e-grab")
        self.addCleanup(terminal.close)
        # The combination goes to the app, not to the focused terminal; other keys do not.
        harness.run(["xdotool", "key", "ctrl+alt+space", "key", "x"])
        harness.wait_until(lambda: terminal.typed() == b"x", 10, "the plain key reaching the terminal",
                           detail=lambda: repr(terminal.typed()))
        time.sleep(0.3)
        self.assertEqual(terminal.typed(), b"x")

    def test_device_setup_reports_the_true_state(self):
        kind, permissions = self.session.invoke("get_permissions")
        self.assertEqual(kind, "ok", permissions)
        self.assertEqual(permissions, {
            "microphone": "unknown", "insertion": "available",
            "clipboard": "no_accessibility_permission", "requesting": False,
        })
        kind, permissions = self.session.invoke("request_microphone_permission", timeout=30)
        self.assertEqual(kind, "ok", permissions)
        self.assertEqual(permissions["microphone"], "granted")
        self.assertIs(permissions["requesting"], False)
        kind, permissions = self.session.invoke("request_insertion_permission")
        self.assertEqual((kind, permissions["insertion"]), ("ok", "available"))

    def test_copy_result_without_a_result(self):
        self.assertEqual(self.session.invoke("copy_result"), ("error", "There is no text to copy yet."))


if __name__ == "__main__":
    unittest.main()
