"""The real binary driven through WebKitWebDriver: the page-side bridge in both
windows, events to every window, pages made when their window is first shown, and quitting
from the page."""

import unittest

import harness
from harness import Profile

SNAPSHOT_KEYS = {
    "settings", "platform", "wayland", "version", "release_channel", "permissions",
    "account", "dictation", "shortcut", "last", "pending", "server_key_set", "tidy_key_set",
}


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class AutomationTest(unittest.TestCase):
    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        harness.wait_until(
            lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus"
        )
        self.app = harness.AutomatedApp(self.profile)
        self.addCleanup(self.app.stop)
        self.session = self.app.session

    def open(self, overlay: bool):
        handle = self.app.window_handle(overlay=overlay)
        self.session.wait_for_bridge()
        return handle

    def show_overlay(self):
        """Starts a dictation from the main page. With no account it fails at once and the
        overlay shows its "error" state; the overlay's page exists from then on. Returns the
        main page's handle."""
        main = self.open(overlay=False)
        self.assertEqual(self.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(
            lambda: self.session.invoke("get_state")[1]["dictation"]["phase"] == "error",
            10, "the dictation without an account failing",
        )
        return main

    def test_get_state_answers_the_start_up_snapshot_in_both_windows(self):
        self.open(overlay=False)
        kind, snapshot = self.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        self.assertEqual(set(snapshot), SNAPSHOT_KEYS)
        self.assertEqual(snapshot["version"], "0.1.3")
        self.assertEqual(snapshot["platform"], "linux")
        self.assertEqual(snapshot["release_channel"], "preview")
        self.assertIs(snapshot["wayland"], False)
        self.assertEqual(snapshot["dictation"], {"phase": "idle"})
        self.assertIsNone(snapshot["last"])
        self.assertIsNone(snapshot["pending"])
        self.assertIs(snapshot["account"]["connected"], False)
        self.assertIs(snapshot["account"]["connecting"], False)

        # The overlay's page answers from the same state.
        self.show_overlay()
        _, in_main = self.session.invoke("get_state")
        self.open(overlay=True)
        kind, in_overlay = self.session.invoke("get_state")
        self.assertEqual(kind, "ok", in_overlay)
        self.assertEqual(in_overlay, in_main)

    def test_the_overlay_page_is_made_when_shown_and_shows_what_happened_before(self):
        self.open(overlay=False)
        # Never shown, the overlay has no page for WebDriver to find.
        self.assertEqual(len(self.session.window_handles()), 1)
        # Its first states are sent before its page exists; the page still shows where the
        # dictation stands, from the snapshot it reads as it loads.
        self.show_overlay()
        self.open(overlay=True)
        harness.wait_until(
            lambda: self.session.execute("return !!document.querySelector('.status-bar.phase-error');"),
            10, "the overlay page showing the failed dictation",
        )
        self.assertEqual(len(self.session.window_handles()), 2)

    def test_refusals_reject_the_promise_with_a_sentence_naming_the_command(self):
        self.open(overlay=False)
        cases = [
            ("no_such_command", {}, "no_such_command"),
            ("open_page", {}, "page"),
            ("open_page", {"page": 7}, "page"),
        ]
        for name, args, named in cases:
            with self.subTest(command=name, args=args):
                kind, answer = self.session.invoke(name, args)
                self.assertEqual(kind, "error", answer)
                self.assertIsInstance(answer, str)
                self.assertIn(named, answer)
                self.assertIn(name, answer)

    def test_events_reach_every_window_until_unsubscribed(self):
        # Both pages subscribe to "open-settings"; the main page asks for it.
        listen = """
            window.__received = [];
            window.__unlisten = window.talvira.listen(arguments[0],
                (payload) => window.__received.push(payload === undefined ? null : payload));
            return typeof window.__unlisten;
        """
        self.show_overlay()
        handles = {}
        for overlay in (True, False):
            handles[overlay] = self.open(overlay)
            self.assertEqual(self.session.execute(listen, "open-settings"), "function")

        self.assertEqual(self.session.invoke("open_settings"), ("ok", None))
        for overlay, handle in handles.items():
            with self.subTest(window="overlay" if overlay else "main"):
                self.session.switch_to(handle)
                received = harness.wait_until(
                    lambda: self.session.execute("return window.__received;"),
                    10, "the open-settings event",
                )
                self.assertEqual(received, [None])

        # After unsubscribing, the overlay page hears nothing more.
        self.session.switch_to(handles[True])
        self.session.execute("window.__unlisten(); window.__received = [];")
        self.session.switch_to(handles[False])
        self.assertEqual(self.session.invoke("open_settings"), ("ok", None))
        harness.wait_until(
            lambda: self.session.execute("return window.__received.length;") == 2,
            10, "the second open-settings event in the main page",
        )
        self.session.switch_to(handles[True])
        self.assertEqual(self.session.execute("return window.__received;"), [])

    def test_pages_render_from_the_embedded_bundle_and_stay_on_it(self):
        self.show_overlay()
        for overlay in (False, True):
            with self.subTest(window="overlay" if overlay else "main"):
                self.open(overlay)
                rendered = harness.wait_until(
                    lambda: self.session.execute(
                        "return document.getElementById('root').childElementCount > 0"
                        " && location.href;"),
                    10, "the page to render",
                )
                self.assertEqual(
                    rendered,
                    "talvira://app/index.html?overlay=1" if overlay else "talvira://app/index.html")
                self.assertEqual(self.session.execute("return document.title;"), "Talvira Desktop")
        # Navigation away from the app's own pages is refused; the page stays where it was.
        self.open(overlay=False)
        for target in ("https://example.com/", "file:///etc/passwd", "about:blank"):
            with self.subTest(target=target):
                self.session.execute("location.href = arguments[0];", target)
                self.session.execute_async("setTimeout(arguments[arguments.length - 1], 300);")
                self.assertEqual(self.session.execute("return location.href;"), "talvira://app/index.html")
                self.assertEqual(self.session.execute("return typeof window.talvira;"), "object")

    def test_quit_app_ends_the_process_with_status_zero(self):
        self.open(overlay=False)
        self.session.invoke_without_answer("quit_app")
        self.assertEqual(self.app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
