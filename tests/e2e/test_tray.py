"""The tray icon as a desktop's tray host sees it: registered with a StatusNotifierWatcher
on the private session bus, its menu read and clicked over com.canonical.dbusmenu."""

import json
import os
import unittest
from pathlib import Path

import harness
from harness import MAIN_TITLE, Profile

WATCHER = "org.kde.StatusNotifierWatcher"
SCRIPT = str(Path(__file__).with_name("sni_watcher.py"))


gi_python = harness.gi_python


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.python = gi_python()
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        harness.wait_until(lambda: not harness.bus_name_owned(WATCHER), 10, "no other tray watcher")
        self.watcher = harness.Process([self.python, SCRIPT, "watch"], os.environ.copy(), "tray watcher")
        self.addCleanup(self.watcher.stop)
        harness.wait_until(lambda: harness.bus_name_owned(WATCHER), 10, "the tray watcher on the bus",
                           detail=self.watcher.describe)

    def registered_items(self):
        items = []
        for line in self.watcher.stdout.splitlines():
            message = json.loads(line)
            if "service" in message:
                items.append(message)
        return items

    def helper(self, *args):
        out = harness.run([self.python, SCRIPT, *args], timeout=15)
        if out.returncode != 0:
            raise AssertionError(f"sni_watcher.py {' '.join(args)} failed:\n{out.stderr}")
        return out.stdout

    def start_app(self, *args, env=None):
        app = harness.launch(self.profile, *args, env=env)
        self.addCleanup(app.stop)
        items = harness.wait_until(
            self.registered_items, harness.START_DEADLINE, "the tray item registering with the watcher",
            detail=lambda: f"{self.watcher.describe()}\n{app.describe()}",
        )
        self.assertEqual(len(items), 1, items)
        return app, items[0]

    def test_item_shows_the_icon_title_and_its_menu_items(self):
        app, item = self.start_app()
        info = json.loads(self.helper("item", item["service"], item["path"]))

        self.assertEqual(info["Id"], "main")
        self.assertEqual(info["Title"], "Talvira")
        self.assertEqual(info["Status"], "Active")
        icon = Path(info["IconThemePath"]) / (info["IconName"] + ".png")
        self.assertEqual(icon.read_bytes()[:8], b"\x89PNG\r\n\x1a\n", icon)

        menu = [(entry["label"], entry["visible"], entry["enabled"]) for entry in info["menu"]]
        self.assertEqual(
            menu,
            [("Open Talvira", True, True), ("Speaking language", True, True), ("Preferences…", True, True),
             ("Cancel dictation", True, True), ("Quit", True, True)],
        )

    def test_open_talvira_shows_the_main_window_and_quit_exits_0(self):
        app, item = self.start_app()
        info = json.loads(self.helper("item", item["service"], item["path"]))
        ids = {entry["label"]: entry["id"] for entry in info["menu"]}

        window = harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE, app.pid),
                                    harness.START_DEADLINE, "main window shown")
        harness.close_window(window)
        harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE, app.pid) is None,
                           harness.EXIT_DEADLINE, "main window hidden", detail=harness.window_summary)

        self.helper("click", item["service"], info["Menu"], str(ids["Open Talvira"]))
        harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE, app.pid), harness.EXIT_DEADLINE,
                           "main window shown again from the tray",
                           detail=lambda: f"{harness.window_summary()}\n{app.describe()}")

        self.helper("click", item["service"], info["Menu"], str(ids["Quit"]))
        self.assertEqual(app.wait_exit(), 0, app.describe())

    def test_preferences_after_a_login_start_reach_the_page_made_for_them(self):
        """After "--autostart" the main window has no page; "Preferences…" makes it, and the
        "open-settings" event sent at once is handed to that page once it has loaded (the
        automation build's marks file tells)."""
        marks = self.profile.root / "marks"
        app, item = self.start_app("--autostart", env=self.profile.env(TALVIRA_BENCH_MARKS=str(marks)))
        info = json.loads(self.helper("item", item["service"], item["path"]))
        ids = {entry["label"]: entry["id"] for entry in info["menu"]}

        def seen(what):
            try:
                return any(line.rsplit(" ", 1)[0] == what for line in marks.read_text().splitlines())
            except OSError:
                return False

        self.assertFalse(seen("main page-made"))
        self.helper("click", item["service"], info["Menu"], str(ids["Preferences…"]))
        harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE, app.pid), harness.START_DEADLINE,
                           "main window shown by Preferences…",
                           detail=lambda: f"{harness.window_summary()}\n{app.describe()}")
        harness.wait_until(lambda: seen("main handed-over open-settings"), harness.START_DEADLINE,
                           "open-settings handed to the new page", detail=lambda: marks.read_text())
        self.assertTrue(seen("main load-finished"))


if __name__ == "__main__":
    unittest.main()
