"""Music pauses while the user dictates, in the real app: a stand-in MPRIS player
(tests/support/fake_media_player.py) is playing on the test environment's session bus when a
dictation against this computer's service starts; it is paused while the recording runs,
and playing again once the words are delivered, asked by the app exactly once each way."""

import json
import os
import unittest

from gi.repository import Gio, GLib

import harness
import test_signin

PLAYER = "org.mpris.MediaPlayer2.talvira_e2e"


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class MediaPlayer:
    """The stand-in player as a child process, with its controls."""

    def __init__(self, status: str):
        self.process = harness.Process(
            [harness.gi_python(), str(harness.SUPPORT / "fake_media_player.py"), PLAYER.rsplit(".", 1)[1], status],
            dict(os.environ), "media player")
        harness.wait_until(lambda: "ready" in self.process.stdout, 20, "the media player on the bus",
                           detail=self.process.describe)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _control(self, method: str) -> str:
        reply = self.bus.call_sync(PLAYER, "/com/talvira/test/player", "com.talvira.test.MediaPlayerControl", method,
                                   None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 10000, None)
        return reply.unpack()[0]

    def status(self) -> str:
        return self._control("Status")

    def calls(self) -> list[str]:
        return [call["method"] for call in json.loads(self._control("Calls"))]

    def stop(self):
        self.process.stop()


class MediaPauseTest(test_signin.LocalSignInTest):
    test_this_computer_connects_without_a_browser_and_survives_a_restart = None

    def state(self, app):
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot

    def test_a_playing_player_pauses_while_recording_and_plays_after(self):
        player = MediaPlayer("Playing")
        self.addCleanup(player.stop)
        app = self.start_app()
        settings = dict(self.state(app)["settings"], service="local")
        self.assertEqual(app.session.invoke("save_settings", {"settings": settings}), ("ok", settings))
        self.assertIs(settings["pause_media"], True, "pausing media is on by default")
        self.wait_connected(app)
        self.assertEqual(player.status(), "Playing")

        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.state(app)["dictation"]["phase"] == "recording", 20, "the recording phase")
        harness.wait_until(lambda: player.status() == "Paused", 5, "the player paused while recording",
                           detail=lambda: f"asked {player.calls()}")
        self.assertEqual(self.state(app)["dictation"]["phase"], "recording")
        harness.run(["bash", "-c", "espeak-ng --stdout 'One two three.' 2>/dev/null | paplay"], timeout=30)
        self.assertEqual(app.session.invoke("stop_dictation"), ("ok", None))
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.state(app)["dictation"]),
            60, "the dictation finished", detail=self.service.describe)
        self.assertEqual(state["phase"], "success", state)

        harness.wait_until(lambda: player.status() == "Playing", 5, "the player playing again",
                           detail=lambda: f"asked {player.calls()}")
        self.assertEqual(player.calls(), ["Pause", "Play"])


if __name__ == "__main__":
    unittest.main()
