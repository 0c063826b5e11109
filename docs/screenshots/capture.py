"""Takes the screenshots the AppStream metadata shows, from the real app (the dev build)
in the test environment: the main window connected to the local service, and the overlay
while a dictation records.

  flock /tmp/talvira-port47913.lock scripts/test-env -- python3 docs/screenshots/capture.py

Writes main-window.png and overlay.png beside this file.
"""

import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))

import harness  # noqa: E402
import test_dictation  # noqa: E402
from harness import MAIN_TITLE, OVERLAY_TITLE  # noqa: E402

GRAB = """
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
Gdk.init([])
display = Gdk.Display.get_default()
window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[1]))
pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
pixbuf.savev(sys.argv[2], "png", [], [])
"""


def grab(window: int, path: Path) -> None:
    subprocess.run(["xdotool", "windowraise", str(window)], check=True, timeout=10)
    time.sleep(0.5)
    subprocess.run(["/usr/bin/python3", "-c", GRAB, str(window), str(path)], check=True, timeout=30)
    print(f"wrote {path}")


class Screenshots(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None

    def test_capture(self):
        app = self.start_app()
        self.connect(app)
        main = harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE), 20, "the main window")
        time.sleep(2)  # the allowance and the account card settle
        grab(main, HERE / "main-window.png")

        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase")
        speech = threading.Thread(target=lambda: subprocess.run(
            "espeak-ng --stdout 'Talvira turns the spoken word into text, wherever you type.' 2>/dev/null | paplay",
            shell=True, timeout=30))
        speech.start()
        overlay = harness.wait_until(lambda: harness.viewable_window(OVERLAY_TITLE), 20, "the overlay")
        time.sleep(1.5)  # a few seconds on the clock and the level meter moving
        grab(overlay, HERE / "overlay.png")
        speech.join()
        app.session.invoke("cancel_dictation")


if __name__ == "__main__":
    harness.require_test_env()
    harness.require_app()
    unittest.main(defaultTest="Screenshots", argv=[sys.argv[0], "-v"])
