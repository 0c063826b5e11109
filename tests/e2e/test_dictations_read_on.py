"""Two dictations of the real app on the X11 desktop, each held on the real shortcut and
typed into the same terminal one after the other: the second reads on from the first with
a space instead of running into it."""

import subprocess
import unittest

import harness
import test_dictation
from test_desktop_x11 import Terminal


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class DictationsReadOnTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # run by the dictation suite itself

    def finished(self, app, previous_id):
        state = self.dictation(app)
        return state if state["phase"] in ("success", "error") and state.get("id") != previous_id else None

    def dictate_on_the_shortcut(self, app, previous_id=None) -> dict:
        """Holds Control+Alt+Space while speech plays into the microphone; returns the
        dictation's final state."""
        harness.run(["xdotool", "keydown", "ctrl+alt+space"])
        try:
            harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                               detail=lambda: str(self.dictation(app)))
            subprocess.run("espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay",
                           shell=True, timeout=30, check=True)
        finally:
            harness.run(["xdotool", "keyup", "space", "keyup", "alt", "keyup", "ctrl"])
        state = harness.wait_until(lambda: self.finished(app, previous_id), 60, "the dictation finished",
                                   detail=lambda: str(self.dictation(app)))
        self.assertEqual(state["phase"], "success", state)
        self.assertEqual(state["delivery"], {"inserted": True, "copied": False, "message": "ready"})
        return state

    def test_the_second_dictation_reads_on_from_the_first(self):
        app = self.start_app()
        self.connect(app)
        main = harness.viewable_window(harness.MAIN_TITLE, app.pid)
        if main is not None:
            harness.close_window(main)
        harness.wait_until(lambda: harness.viewable_window(harness.MAIN_TITLE, app.pid) is None, 20,
                           "the main window hidden", detail=harness.window_summary)
        terminal = Terminal("talvira-e2e-read-on")
        self.addCleanup(terminal.close)

        first = self.dictate_on_the_shortcut(app)
        harness.wait_until(lambda: terminal.typed() == first["text"].encode(), 20, "the first dictation typed",
                           detail=lambda: repr(terminal.typed()))
        second = self.dictate_on_the_shortcut(app, first["id"])
        expected = f"{first['text']} {second['text']}".encode()
        harness.wait_until(lambda: len(terminal.typed()) >= len(expected), 20, "the second dictation typed",
                           detail=lambda: repr(terminal.typed()))
        harness.holds_for(lambda: terminal.typed() == expected, 0.5)
        self.assertEqual(terminal.typed(), expected)


if __name__ == "__main__":
    unittest.main()
