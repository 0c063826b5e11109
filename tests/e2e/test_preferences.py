"""Saving preferences from the page of the real app: the file on disk after every save,
and after every refused or failed one, plus login startup through the desktop entry."""

import json
import unittest

import harness
from harness import Profile

KEYS = ["shortcut", "mode", "output", "language", "sounds", "autostart", "microphone",
        "ui_language", "wayland_shortcut_enabled", "service", "local_engine", "local_model", "model_idle_minutes",
        "server_url", "server_model", "vocabulary", "replacements", "stop_after_silence_seconds", "history",
        "history_days", "pause_media", "tidy", "tidy_url", "tidy_model", "tidy_instruction",
        "tidy_timeout_seconds"]
# What a file of an earlier version leaves out, as a fresh start has it.
LATER_DEFAULTS = {"service": "talvira", "local_engine": "builtin", "local_model": "openai/whisper-base",
                  "model_idle_minutes": 10, "server_url": "", "server_model": "whisper-1", "vocabulary": [],
                  "replacements": [], "stop_after_silence_seconds": 0, "history": False, "history_days": 30,
                  "pause_media": True, "tidy": False, "tidy_url": "", "tidy_model": "", "tidy_instruction": "",
                  "tidy_timeout_seconds": 3}


def expected_file(settings: dict, keys: list[str] = KEYS) -> bytes:
    """The file format: the keys in order, two-space indentation, UTF-8, no final
    line break (the first nine in files of earlier versions). Empty lists stay on one line."""
    lines = [f'  {json.dumps(key)}: {json.dumps(settings[key], ensure_ascii=False)}' for key in keys]
    return ("{\n" + ",\n".join(lines) + "\n}").encode()


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class PreferencesTestCase(unittest.TestCase):
    """The app started through WebDriver with a fresh profile, holding stored_file as its
    preferences.json when set."""

    stored_file: bytes | None = None

    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        if self.stored_file is not None:
            self.profile.config_dir.mkdir(parents=True)
            (self.profile.config_dir / "preferences.json").write_bytes(self.stored_file)
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        self.app = harness.AutomatedApp(self.profile)
        self.addCleanup(self.app.stop)
        self.session = self.app.session
        self.app.window_handle(overlay=False)
        self.session.wait_for_bridge()
        self.prefs = self.profile.config_dir / "preferences.json"
        self.entry = self.profile.config_home / "autostart" / "com.talvira.desktop.desktop"

    def current(self) -> dict:
        kind, snapshot = self.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot["settings"]


class SavePreferencesTest(PreferencesTestCase):
    def test_every_save_writes_the_exact_file_and_failures_leave_it_alone(self):
        settings = self.current()
        self.assertFalse(self.prefs.exists())

        settings.update(mode="toggle", language="de", microphone="Mikrofon „Studio“ \"2\"", autostart=True)
        kind, stored = self.session.invoke("save_settings", {"settings": settings})
        self.assertEqual(kind, "ok", stored)
        self.assertEqual(stored, settings)
        self.assertEqual(self.prefs.read_bytes(), expected_file(settings))
        self.assertFalse(self.prefs.with_suffix(".tmp").exists())
        self.assertIn("--autostart", self.entry.read_text())
        saved = self.prefs.read_bytes()

        refused = dict(settings, language="en-US", autostart=False)
        self.assertEqual(self.session.invoke("save_settings", {"settings": refused}),
                         ("error", "Choose a supported language code."))
        self.assertEqual(self.prefs.read_bytes(), saved)

        # The temporary name taken by a folder: the write fails whoever runs the test.
        (self.prefs.with_suffix(".tmp") / "occupied").mkdir(parents=True)
        failing = dict(settings, sounds=False, autostart=False)
        self.assertEqual(self.session.invoke("save_settings", {"settings": failing}),
                         ("error", "Could not save settings."))
        self.assertEqual(self.prefs.read_bytes(), saved)
        self.assertEqual(self.current(), settings)
        self.assertTrue(self.entry.exists(), "login startup was not switched back on")


class StartUpPreferencesTest(PreferencesTestCase):
    """A file of an earlier version (no "service") that says "autostart": true while the
    desktop has no login-startup entry."""

    stored_settings = {"shortcut": "Alt+F9", "mode": "toggle", "output": "clipboard", "language": "auto",
                       "sounds": False, "autostart": True, "microphone": "", "ui_language": "en",
                       "wayland_shortcut_enabled": False}
    stored_file = expected_file(stored_settings, KEYS[:9])

    def test_the_real_login_startup_entry_overrules_the_file(self):
        self.assertEqual(self.current(), dict(self.stored_settings, autostart=False, **LATER_DEFAULTS))
        self.assertEqual(self.prefs.read_bytes(), self.stored_file, "start-up rewrote the file")


if __name__ == "__main__":
    unittest.main()
