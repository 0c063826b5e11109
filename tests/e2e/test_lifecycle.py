"""The real binary's life as the desktop sees it: single instance, --autostart,
closing the main window, and start-up failures."""

import unittest

import harness
from harness import MAIN_TITLE, OVERLAY_TITLE, Profile


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class AppTestCase(unittest.TestCase):
    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        # A leftover instance would take over every launch of this test.
        harness.wait_until(
            lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus"
        )

    def start(self, *args):
        app = harness.launch(self.profile, *args)
        self.addCleanup(app.stop)
        return app

    def wait_main_shown(self, app, focused=False):
        def shown():
            window = harness.viewable_window(MAIN_TITLE, app.pid)
            if window and focused and harness.active_window() != window:
                return None
            return window

        what = "main window shown" + (" and focused" if focused else "")
        return harness.wait_until(
            shown, harness.START_DEADLINE, what,
            detail=lambda: f"{harness.window_summary()}\n{app.describe()}",
        )

    def wait_main_hidden(self, app):
        harness.wait_until(
            lambda: harness.viewable_window(MAIN_TITLE, app.pid) is None,
            harness.EXIT_DEADLINE, "main window hidden",
            detail=lambda: f"{harness.window_summary()}\n{app.describe()}",
        )

    def assert_overlay_hidden(self, app):
        self.assertIsNone(
            harness.viewable_window(OVERLAY_TITLE, app.pid), harness.window_summary()
        )


class SingleInstanceTest(AppTestCase):
    def test_main_window_is_shown_at_start_and_overlay_stays_hidden(self):
        app = self.start()
        self.wait_main_shown(app, focused=True)
        self.assert_overlay_hidden(app)

    def test_closing_main_window_hides_it_and_keeps_running(self):
        app = self.start()
        window = self.wait_main_shown(app)
        harness.close_window(window)
        self.wait_main_hidden(app)
        self.assertTrue(harness.holds_for(app.running, 1.0), app.describe())
        self.assert_overlay_hidden(app)

    def test_second_launch_shows_running_main_window_and_exits(self):
        app = self.start()
        for args in ([], ["--autostart"]):
            with self.subTest(second_launch_args=args):
                harness.close_window(self.wait_main_shown(app))
                self.wait_main_hidden(app)

                second = harness.launch(self.profile, *args, name="second launch")
                self.addCleanup(second.stop)
                self.assertEqual(second.wait_exit(), 0, second.describe())

                self.wait_main_shown(app, focused=True)
                self.assertTrue(app.running(), app.describe())
                # One main window: the second launch built none of its own.
                self.assertEqual(
                    len(harness.find_windows(MAIN_TITLE)),
                    len(harness.find_windows(MAIN_TITLE, app.pid)),
                    harness.window_summary(),
                )

    def test_autostart_keeps_both_windows_hidden_until_opened(self):
        app = self.start("--autostart")
        harness.wait_until(
            lambda: harness.bus_name_owned() or not app.running(),
            harness.START_DEADLINE, "the instance registering on the session bus",
            detail=app.describe,
        )

        def nothing_shown():
            return (
                app.running()
                and harness.viewable_window(MAIN_TITLE, app.pid) is None
                and harness.viewable_window(OVERLAY_TITLE, app.pid) is None
            )

        self.assertTrue(
            harness.holds_for(nothing_shown, 3.0),
            f"{harness.window_summary()}\n{app.describe()}",
        )

        # The running instance answers a later launch by showing its main window.
        second = harness.launch(self.profile, name="second launch")
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(), 0, second.describe())
        self.wait_main_shown(app, focused=True)
        self.assert_overlay_hidden(app)


class StartupFailureTest(AppTestCase):
    def test_start_up_fails_with_the_message_and_non_zero_status(self):
        cases = {
            "no display at all": dict(DISPLAY=None, WAYLAND_DISPLAY=None, GDK_BACKEND=None),
            "no configuration folder": dict(HOME=None, XDG_CONFIG_HOME=None),
        }
        for case, overrides in cases.items():
            with self.subTest(case):
                app = harness.launch(self.profile, env=self.profile.env(**overrides), name=case)
                self.addCleanup(app.stop)
                status = app.wait_exit()
                self.assertNotEqual(status, 0, app.describe())
                self.assertIn(harness.COULD_NOT_START, app.stderr, app.describe())
                self.assertNotIn(harness.COULD_NOT_START, app.stdout)
                self.assertEqual(harness.find_windows(MAIN_TITLE), [], harness.window_summary())
                self.assertFalse(self.profile.config_dir.exists(), "start-up wrote to disk")


if __name__ == "__main__":
    unittest.main()
