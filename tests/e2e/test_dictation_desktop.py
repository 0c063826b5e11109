"""A dictation of the real app on the X11 desktop while another application has the
focus: the overlay shows itself without taking the focus from the terminal the text is
meant for, and quitting during a recording ends the process at once without typing or
submitting anything."""

import json
import os
import subprocess
import threading
import unittest

import harness
import test_dictation
from harness import OVERLAY_TITLE
from test_desktop_x11 import Terminal
from test_tray import SCRIPT as TRAY_SCRIPT, WATCHER, gi_python


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class ActiveWindowWatch(threading.Thread):
    """Samples _NET_ACTIVE_WINDOW until stopped; every value seen is kept in order."""

    def __init__(self):
        super().__init__(daemon=True)
        self.seen: list[int | None] = []
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            self.seen.append(harness.active_window())
            self._halt.wait(0.05)

    def finish(self) -> list[int | None]:
        self._halt.set()
        self.join(10)
        return self.seen


class DictationBesideATerminalTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # run by the dictation suite itself

    def signed_in_behind_a_terminal(self, title):
        """The app signed in with its main window hidden, and a focused terminal."""
        app = self.start_app()
        self.connect(app)
        main = harness.viewable_window(harness.MAIN_TITLE, app.pid)
        if main is not None:
            harness.close_window(main)
        harness.wait_until(lambda: harness.viewable_window(harness.MAIN_TITLE, app.pid) is None, 20,
                           "the main window hidden", detail=harness.window_summary)
        terminal = Terminal(title)
        self.addCleanup(terminal.close)
        return app, terminal

    def service_events(self) -> list[tuple[str, str]]:
        return [tuple(line.split()[1:3]) for line in self.service.stdout.splitlines()
                if line.startswith("dictation ")]

    def test_the_overlay_shows_without_taking_the_focus(self):
        app, terminal = self.signed_in_behind_a_terminal("talvira-e2e-focus")
        self.assertIsNone(harness.viewable_window(OVERLAY_TITLE, app.pid), harness.window_summary())

        watch = ActiveWindowWatch()
        watch.start()
        try:
            self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
            overlay = harness.wait_until(lambda: harness.viewable_window(OVERLAY_TITLE, app.pid), 20,
                                         "the overlay shown", detail=harness.window_summary)
            phase = harness.wait_until(
                lambda: (lambda p: p if p in ("connecting", "recording") else None)(self.dictation(app)["phase"]),
                20, "a connecting or recording phase", detail=lambda: str(self.dictation(app)))
            harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                               detail=lambda: str(self.dictation(app)))
            # Stay a moment on the recording overlay: a late activation must show too.
            harness.holds_for(lambda: harness.is_viewable(overlay), 1.0)
            self.assertTrue(harness.is_viewable(overlay), harness.window_summary())
        finally:
            seen = watch.finish()
        others = sorted({hex(w) if w else "none" for w in seen if w != terminal.window})
        self.assertEqual(others, [], f"the terminal {terminal.window:#x} lost the focus ({phase}); "
                                     f"{len(seen)} samples\n{harness.window_summary()}")
        self.assertEqual(harness.active_window(), terminal.window)

        self.assertEqual(app.session.invoke("cancel_dictation"), ("ok", None))
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("error", "idle") else None)(self.dictation(app)), 30,
            "the dictation cancelled", detail=lambda: str(self.dictation(app)))
        self.assertEqual(state, {"phase": "error", "message": "Recording cancelled. No audio time was used."})
        self.assertEqual(terminal.typed(), b"")
        self.assertEqual(harness.active_window(), terminal.window)

    def test_a_closed_overlay_shows_again_for_the_next_dictation(self):
        """A close request on the overlay (the window manager's, not the app's) only hides
        it: the app keeps running and shows it again for the next dictation."""
        app, terminal = self.signed_in_behind_a_terminal("talvira-e2e-overlay-close")
        for attempt in range(2):
            self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
            overlay = harness.wait_until(lambda: harness.viewable_window(OVERLAY_TITLE, app.pid), 20,
                                         f"the overlay shown ({attempt})", detail=harness.window_summary)
            harness.close_window(overlay)
            self.assertEqual(app.session.invoke("cancel_dictation"), ("ok", None))
            harness.wait_until(lambda: self.dictation(app)["phase"] in ("error", "idle"), 30,
                               "the dictation cancelled", detail=lambda: str(self.dictation(app)))
            self.assertIsNone(app.exit_status(), "the app ended after the overlay was closed")
        self.assertEqual(terminal.typed(), b"")

    def quit_from_the_tray(self):
        """Starts a tray host before the app; returns what clicks the tray's "Quit"."""
        python = gi_python()
        harness.wait_until(lambda: not harness.bus_name_owned(WATCHER), 10, "no other tray watcher")
        watcher = harness.Process([python, TRAY_SCRIPT, "watch"], os.environ.copy(), "tray watcher")
        self.addCleanup(watcher.stop)
        harness.wait_until(lambda: harness.bus_name_owned(WATCHER), 10, "the tray watcher on the bus",
                           detail=watcher.describe)

        def helper(*args):
            out = harness.run([python, TRAY_SCRIPT, *args], timeout=15)
            self.assertEqual(out.returncode, 0, f"sni_watcher.py {' '.join(args)}: {out.stderr}")
            return out.stdout

        def click_quit(app):
            items = harness.wait_until(
                lambda: [m for m in map(json.loads, watcher.stdout.splitlines()) if "service" in m], 20,
                "the tray item registered", detail=watcher.describe)
            info = json.loads(helper("item", items[0]["service"], items[0]["path"]))
            quit_id = next(entry["id"] for entry in info["menu"] if entry["label"] == "Quit")
            helper("click", items[0]["service"], info["Menu"], str(quit_id))

        return click_quit

    def test_quit_during_a_recording_from_the_page(self):
        self.quit_during_a_recording("talvira-e2e-quit-page",
                                     lambda app: app.session.invoke_without_answer("quit_app"))

    def test_quit_during_a_recording_from_the_tray(self):
        self.quit_during_a_recording("talvira-e2e-quit-tray", self.quit_from_the_tray())

    def quit_during_a_recording(self, title, quit):
        app, terminal = self.signed_in_behind_a_terminal(title)
        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                           detail=lambda: str(self.dictation(app)))
        speech = subprocess.Popen(
            "espeak-ng --stdout 'Talvira turns the spoken word into text, one sentence after another.'"
            " 2>/dev/null | paplay", shell=True, start_new_session=True)
        self.addCleanup(lambda: speech.poll() is not None or speech.kill())
        created = harness.wait_until(lambda: [i for i, e in self.service_events() if e == "created"], 20,
                                     "the dictation opened at the service", detail=self.service.describe)
        harness.holds_for(lambda: self.dictation(app)["phase"] == "recording", 1.0)  # some speech streamed

        quit(app)
        self.assertEqual(app.wait_exit(10), 0, app.driver.process.describe())
        speech.wait(30)

        # Nothing typed, nothing submitted, nothing owed.
        harness.holds_for(lambda: terminal.typed() == b"", 1.0)
        self.assertEqual(terminal.typed(), b"")
        events = self.service_events()
        self.assertNotIn((created[-1], "finish"), events, self.service.describe())
        # Quitting cancels like the tray's "Cancel dictation": the service is told to drop it.
        self.assertIn((created[-1], "deleted"), events, self.service.describe())
        self.assertFalse((self.profile.config_dir / "pending-result.json").exists(),
                         "a pending result was left behind")


if __name__ == "__main__":
    unittest.main()
