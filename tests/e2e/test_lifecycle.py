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
                # One main window: the second launch built none of its own, so every window
                # with the title is the running app's. (A search by title alone may miss the
                # app's unmapped tray-icon window, which has the title too, so the two
                # searches are compared as sets, not counted.)
                self.assertLessEqual(
                    set(harness.find_windows(MAIN_TITLE)),
                    set(harness.find_windows(MAIN_TITLE, app.pid)),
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


class PagesOnDemandTest(AppTestCase):
    """A window's page, and with it the web engine's processes, exists only from the
    moment the window is shown, and goes again once nothing has been shown for a while."""

    @staticmethod
    def snapshot_requests(marks) -> int:
        try:
            return sum(1 for line in marks.read_text().splitlines() if line.startswith("get_state "))
        except OSError:
            return 0

    def engine(self, app):
        return lambda: harness.web_engine_processes(app.pid)

    def test_autostart_runs_no_web_engine_until_a_window_is_shown(self):
        app = self.start("--autostart")
        harness.wait_until(
            lambda: harness.bus_name_owned() or not app.running(),
            harness.START_DEADLINE, "the instance registering on the session bus",
            detail=app.describe,
        )
        self.assertTrue(
            harness.holds_for(lambda: app.running() and not self.engine(app)(), 3.0),
            f"{self.engine(app)()}\n{app.describe()}",
        )
        second = harness.launch(self.profile, name="second launch")
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(), 0, second.describe())
        self.wait_main_shown(app)
        harness.wait_until(self.engine(app), harness.START_DEADLINE, "a web process for the main page",
                           detail=app.describe)

    def test_pages_are_released_at_rest_and_made_again(self):
        # The rest period, shortened through the automation build's setting; its marks file
        # tells when a page asks for its snapshot.
        marks = self.profile.root / "marks"
        app = harness.launch(self.profile, env=self.profile.env(TALVIRA_REST_DELAY_MS="400",
                                                                TALVIRA_BENCH_MARKS=str(marks)))
        self.addCleanup(app.stop)
        window = self.wait_main_shown(app)
        harness.wait_until(self.engine(app), harness.START_DEADLINE, "a web process for the main page",
                           detail=app.describe)
        # Shown, the page stays, however long the rest period has passed.
        self.assertTrue(harness.holds_for(self.engine(app), 1.5), app.describe())

        snapshots = harness.wait_until(lambda: self.snapshot_requests(marks), 10, "the main page's snapshot")
        harness.close_window(window)
        self.wait_main_hidden(app)
        harness.wait_until(lambda: not self.engine(app)(), 20, "the web engine ending at rest",
                           detail=lambda: f"{self.engine(app)()}\n{app.describe()}")
        self.assertTrue(app.running(), app.describe())

        second = harness.launch(self.profile, name="second launch")
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(), 0, second.describe())
        self.wait_main_shown(app, focused=True)
        harness.wait_until(self.engine(app), harness.START_DEADLINE, "a web process for the page made again",
                           detail=app.describe)
        # The page made again loads and reads the state afresh.
        harness.wait_until(lambda: self.snapshot_requests(marks) > snapshots, harness.START_DEADLINE,
                           "the page made again asking for its snapshot")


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
