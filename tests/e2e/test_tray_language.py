"""The speaking language in the real app's tray menu, as a tray host sees it over
com.canonical.dbusmenu: the settings form's languages by their own names, the current one
checked, a click saved at once, and the check moved by a save from the form."""

import json
import os
import re
import unittest
from pathlib import Path

import harness
from harness import Profile
from test_tray import SCRIPT as WATCHER_SCRIPT, WATCHER, gi_python

MENU_SCRIPT = str(Path(__file__).with_name("tray_menu_state.py"))


def setUpModule():
    harness.require_test_env()
    harness.require_app()


def form_languages() -> list[str]:
    """The form's own list: its automatic choice (in English) and SPEAKING_LANGUAGES,
    wherever in the pages it is defined."""
    pages = harness.REPO / "pages" / "src"
    listed = None
    for source in sorted(pages.rglob("*.ts*")):
        listed = re.search(r"const SPEAKING_LANGUAGES[^=]*=\s*\[(.*?)\];", source.read_text(encoding="utf-8"), re.S)
        if listed:
            break
    assert listed, "SPEAKING_LANGUAGES not found in pages/src"
    names = re.findall(r"\[\s*'[a-z]+'\s*,\s*'([^']+)'\s*\]", listed.group(1))
    automatic = re.search(r"^\s*auto:\s*'([^']+)'", (pages / "texts.ts").read_text(encoding="utf-8"), re.M)
    return [automatic.group(1), *names]


class TrayLanguageTest(unittest.TestCase):
    def setUp(self):
        self.python = gi_python()
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        harness.wait_until(lambda: not harness.bus_name_owned(WATCHER), 10, "no other tray watcher")
        self.watcher = harness.Process([self.python, WATCHER_SCRIPT, "watch"], os.environ.copy(), "tray watcher")
        self.addCleanup(self.watcher.stop)
        harness.wait_until(lambda: harness.bus_name_owned(WATCHER), 10, "the tray watcher on the bus",
                           detail=self.watcher.describe)
        self.app = harness.AutomatedApp(self.profile)
        self.addCleanup(self.app.stop)
        self.app.window_handle(overlay=False)
        self.app.session.wait_for_bridge()
        items = harness.wait_until(
            lambda: [m for m in map(json.loads, self.watcher.stdout.splitlines()) if "service" in m],
            harness.START_DEADLINE, "the tray item registered", detail=self.watcher.describe)
        self.service = items[0]["service"]
        out = self.run_helper(WATCHER_SCRIPT, "item", self.service, items[0]["path"])
        self.menu_path = json.loads(out)["Menu"]

    def run_helper(self, script, *args):
        out = harness.run([self.python, script, *args], timeout=15)
        self.assertEqual(out.returncode, 0, f"{Path(script).name} {' '.join(args)}: {out.stderr}")
        return out.stdout

    def languages(self) -> list[dict]:
        menu = json.loads(self.run_helper(MENU_SCRIPT, self.service, self.menu_path))
        entry = next((e for e in menu if e["label"] == "Speaking language"), None)
        self.assertIsNotNone(entry, menu)
        return entry["children"]

    def checked(self) -> list[str]:
        return [option["label"] for option in self.languages() if option["toggle_state"] == 1]

    def stored_language(self):
        try:
            return json.loads((self.profile.config_dir / "preferences.json").read_text())["language"]
        except (OSError, ValueError, KeyError):
            return None

    def test_a_click_saves_the_language_and_a_save_from_the_form_moves_the_check(self):
        options = self.languages()
        self.assertEqual([o["label"] for o in options], form_languages())
        self.assertEqual({o["toggle_type"] for o in options}, {"radio"})
        self.assertEqual(self.checked(), ["Detect automatically"])

        deutsch = next(o["id"] for o in options if o["label"] == "Deutsch")
        self.run_helper(WATCHER_SCRIPT, "click", self.service, self.menu_path, str(deutsch))
        harness.wait_until(lambda: self.stored_language() == "de", 10, "the language saved",
                           detail=lambda: f"{self.stored_language()}\n{self.app.driver.process.describe()}")
        harness.wait_until(lambda: self.checked() == ["Deutsch"], 10, "Deutsch checked", detail=self.checked)
        kind, snapshot = self.app.session.invoke("get_state")
        self.assertEqual((kind, snapshot["settings"]["language"]), ("ok", "de"))

        settings = dict(snapshot["settings"], language="ja")
        kind, saved = self.app.session.invoke("save_settings", {"settings": settings})
        self.assertEqual(kind, "ok", saved)
        harness.wait_until(lambda: self.checked() == ["日本語"], 10, "日本語 checked after the form's save",
                           detail=self.checked)


if __name__ == "__main__":
    unittest.main()
