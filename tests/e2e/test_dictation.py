"""A dictation in the real app: signed in through the browser against the local service,
started by the command as the record button does, with speech played into the test
environment's microphone (PulseAudio null sink monitor behind ALSA "default"); it reaches
"success" with the service's transcript of exactly the audio it received."""

import subprocess
import unittest

import harness
import test_signin


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class DictationTest(test_signin.SignInTest):
    def dictation(self, app):
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot["dictation"]

    def test_connect_restart_and_sign_out(self):  # covered by the sign-in suite
        pass

    def test_spoken_words_come_back_as_the_transcript(self):
        app = self.start_app()
        self.assertEqual(app.session.invoke("start_login"), ("ok", None))
        harness.wait_until(lambda: self.account(app)["connected"] and not self.account(app)["connecting"], 60,
                           "the account connected")
        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                           detail=lambda: str(self.dictation(app)))
        subprocess.run("espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay",
                       shell=True, timeout=30, check=True)
        self.assertEqual(app.session.invoke("stop_dictation"), ("ok", None))
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.dictation(app)),
            60, "the dictation finished")
        self.assertEqual(state["phase"], "success", state)
        self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        self.assertGreater(int(state["text"].split()[1]), 32000)
        kind, snapshot = app.session.invoke("get_state")
        self.assertIsNone(snapshot["pending"])


if __name__ == "__main__":
    unittest.main()
