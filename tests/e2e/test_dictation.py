"""A dictation in the real app: signed in through the browser against the local service,
started by the command as the record button does, with speech played into the test
environment's microphone (PulseAudio null sink monitor behind ALSA "default"); it reaches
"success" with the service's transcript of exactly the audio it received."""

import json
import os
import shutil
import signal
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

    test_connect_restart_and_sign_out = None  # run by the sign-in suite itself

    def connect(self, app):
        self.assertEqual(app.session.invoke("start_login"), ("ok", None))
        harness.wait_until(lambda: self.account(app)["connected"] and not self.account(app)["connecting"], 60,
                           "the account connected")

    def speak(self, app):
        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                           detail=lambda: str(self.dictation(app)))
        subprocess.run("espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay",
                       shell=True, timeout=30, check=True)
        self.assertEqual(app.session.invoke("stop_dictation"), ("ok", None))

    def test_spoken_words_come_back_as_the_transcript(self):
        app = self.start_app()
        self.connect(app)
        self.speak(app)
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.dictation(app)),
            60, "the dictation finished")
        self.assertEqual(state["phase"], "success", state)
        self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        self.assertGreater(int(state["text"].split()[1]), 32000)
        kind, snapshot = app.session.invoke("get_state")
        self.assertIsNone(snapshot["pending"])


class CrashRecoveryTest(DictationTest):
    """The app dies between "finish" and the result; the next start finds the pending
    result on disk, refuses a new dictation and recovers the transcript."""

    def setUp(self):
        os.environ["TALVIRA_LOCAL_SERVICE_TEST_RESULT_DELAY_MS"] = "600000"
        self.addCleanup(os.environ.pop, "TALVIRA_LOCAL_SERVICE_TEST_RESULT_DELAY_MS", None)
        super().setUp()

    test_spoken_words_come_back_as_the_transcript = None

    def test_a_crash_after_finish_leaves_a_recoverable_result(self):
        app = self.start_app()
        self.connect(app)
        self.speak(app)
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] == "transcribing" else None)(self.dictation(app)), 30, "transcribing")
        pending = self.profile.config_dir / "pending-result.json"
        self.assertEqual(json.loads(pending.read_text()), {"id": state["id"]})
        os.kill(app.pid, signal.SIGKILL)
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the first instance gone")
        app.stop()
        shutil.rmtree(self.profile.root / "automation")

        app = self.start_app()
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(snapshot["pending"], state["id"])
        self.assertEqual(app.session.invoke("start_dictation"),
                         ("error", "Recover or discard the pending result before starting another recording."))
        harness.wait_until(lambda: self.account(app)["connected"], 40, "the sign-in restored")
        kind, answer = app.session.invoke("recover_result", timeout=120)
        self.assertEqual((kind, answer), ("ok", None))
        recovered = self.dictation(app)
        self.assertEqual(recovered["phase"], "success", recovered)
        self.assertEqual(recovered["id"], state["id"])
        self.assertRegex(recovered["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        self.assertEqual(recovered["delivery"]["message"], "recovered")
        self.assertFalse(pending.exists())


if __name__ == "__main__":
    unittest.main()
