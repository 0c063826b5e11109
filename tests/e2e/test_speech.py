"""Speech in, words out: the real app signed in against the local service with its default
speech engine, the real shortcut held down while a LibriVox recording plays into the
test environment's microphone, and the recognised words typed into the focused terminal."""

import re
import subprocess
import unittest
from pathlib import Path

import harness
import test_desktop_x11
import test_dictation_desktop

LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")
RECORDING = "sense_and_sensibility_01_austen_64kb-0930"


def setUpModule():
    test_desktop_x11.setUpModule()  # a microphone that answers at once


def tearDownModule():
    test_desktop_x11.tearDownModule()


def reference_words() -> list[str]:
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        if f"({RECORDING})" in line:
            return re.sub(r"<s>|</s>|\(.*\)", "", line).split()
    raise AssertionError(f"{RECORDING} is not in the reference transcription (pocketsphinx-testdata)")


def shared_fraction(reference: list[str], typed: str) -> float:
    """The share of the reference words that were typed, each typed word counting once."""
    left = re.findall(r"[a-z']+", typed.lower())
    shared = 0
    for word in reference:
        if word in left:
            left.remove(word)
            shared += 1
    return shared / len(reference)


class SpeechTest(test_dictation_desktop.DictationBesideATerminalTest):
    SERVICE_ENGINE = "pocketsphinx"

    test_the_overlay_shows_without_taking_the_focus = None  # run by their own suite
    test_quit_during_a_recording_from_the_page = None
    test_quit_during_a_recording_from_the_tray = None

    def test_held_shortcut_and_speech_type_the_words(self):
        reference = reference_words()
        app, terminal = self.signed_in_behind_a_terminal("talvira-e2e-speech")
        # The words recognised so far reach every page while the user speaks.
        app.session.execute("""
            window.partialsSeen = [];
            window.talvira.listen("dictation-partial", (p) => window.partialsSeen.push(p.text));""")
        harness.run(["xdotool", "keydown", "ctrl+alt+space"])
        self.addCleanup(harness.run, ["xdotool", "keyup", "ctrl+alt+space"])
        harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                           detail=lambda: str(self.dictation(app)))
        subprocess.run(["paplay", str(LIBRIVOX / f"{RECORDING}.wav")], timeout=60, check=True)
        harness.holds_for(lambda: self.dictation(app)["phase"] == "recording", 0.5)  # the tail reaches the app
        harness.run(["xdotool", "keyup", "ctrl+alt+space"])

        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.dictation(app)),
            60, "the dictation finished", detail=lambda: f"{self.dictation(app)}\n{self.service.describe()}")
        self.assertEqual(state["phase"], "success", state)
        partials = app.session.execute("return window.partialsSeen;")
        self.assertGreaterEqual(len(partials), 3, partials)
        self.assertTrue(all(a != b for a, b in zip(partials, partials[1:])), partials)
        self.assertGreaterEqual(shared_fraction(re.findall(r"[a-z']+", partials[-1].lower()), state["text"]), 0.6,
                                f"last partial {partials[-1]!r}\nresult {state['text']!r}")
        typed = harness.wait_until(lambda: terminal.typed().decode() or None, 20, "the words typed")
        harness.holds_for(lambda: terminal.typed().decode() == typed, 0.5)  # typing has finished
        typed = terminal.typed().decode()
        self.assertEqual(typed, state["text"])
        self.assertGreaterEqual(shared_fraction(reference, typed), 0.6,
                                f"typed {typed!r}\nreference {' '.join(reference)!r}")


if __name__ == "__main__":
    unittest.main()
