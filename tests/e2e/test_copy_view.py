"""The overlay's copy view in the real app: a dictation with the output "manual" waits
there, and its words are shown in a box at least a few lines high, not only held by the
page."""

import unittest

import harness
import test_dictation
from test_wayland_app import COPY_VIEW_SCRIPT


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class CopyViewTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # run by the dictation suite itself

    def test_a_manual_result_shows_its_words_in_the_copy_view(self):
        app = self.start_app()
        self.connect(app)
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        settings = dict(snapshot["settings"], output="manual")
        kind, stored = app.session.invoke("save_settings", {"settings": settings})
        self.assertEqual((kind, stored["output"]), ("ok", "manual"), stored)
        self.speak(app)
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.dictation(app)),
            60, "the dictation finished")
        self.assertEqual(state["phase"], "success", state)
        self.assertEqual(state["delivery"]["message"], "manual_copy", state)

        app.window_handle(overlay=True)
        view = harness.wait_until(lambda: app.session.execute(COPY_VIEW_SCRIPT), 20, "the overlay's copy view")
        self.assertEqual(view["text"], state["text"])
        self.assertEqual(view["buttons"], ["", "Copy text", "Close"])
        self.assertGreater(view["line_height"], 10, view)
        self.assertGreaterEqual(view["words_height"], 3 * view["line_height"] - 0.5, view)
        self.assertLessEqual(view["buttons_bottom"], view["window_height"] + 0.5, view)


if __name__ == "__main__":
    unittest.main()
