"""The headless desktops that the shortcut tests of the app run on, proved without the app.

On GNOME Shell (scripts/test-env --gnome-shell) a custom keyboard shortcut written with
gsettings runs its command on each press of its chord and on every auto-repeat while the
chord is held, and follows a live change of its binding; foot receives what is typed.
On KDE (scripts/test-env --kde) the GlobalShortcuts portal binds a shortcut sent in
CreateSession's options, reports Activated on its chord and Deactivated on the release;
a GTK window receives what is typed through the RemoteDesktop portal."""

import json
import os
import time
import unittest

import harness
from harness import CustomKeybindings, DesktopKeys, Marker, Profile

# What counts as "nothing more happened": this long a quiet.
QUIET = 0.6


def setUpModule():
    harness.require_test_env()


class GnomeShellKeybindingTest(unittest.TestCase):
    def setUp(self):
        harness.require_desktop("gnome-shell")
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        self.bindings = CustomKeybindings()
        self.addCleanup(self.bindings.reset)
        self.marker = Marker(self.profile.root / "marker")
        self.path = self.bindings.add("Marker", self.marker.command, "<Control><Alt>space", "marker")

    def keys(self, chord="Control+Alt+space") -> DesktopKeys:
        keys = DesktopKeys("gnome", chord)
        self.addCleanup(keys.close)
        return keys

    def first_run(self, keys: DesktopKeys, marker: Marker, what: str) -> None:
        """Taps until the marker runs: the shell regrabs shortly after a settings change."""
        before = marker.count()
        harness.wait_until(lambda: (keys.tap(), time.sleep(0.2), marker.count())[2] > before, 5, what)
        time.sleep(QUIET)

    def runs_once_more(self, keys: DesktopKeys, marker: Marker, what: str) -> None:
        before = marker.count()
        keys.tap()
        harness.wait_until(lambda: marker.count() > before, 5, what)
        self.assertTrue(harness.holds_for(lambda: marker.count() == before + 1, QUIET),
                        f"{what}: ran {marker.count() - before} times")

    def test_a_tap_runs_the_command_once_and_a_hold_runs_it_on_every_repeat(self):
        keys = self.keys()
        self.first_run(keys, self.marker, "the keybinding running on its chord")
        self.runs_once_more(keys, self.marker, "a tap")

        before = self.marker.count()
        keys.press()
        time.sleep(1.0)
        keys.release()
        harness.wait_until(lambda: self.marker.count() > before, 5, "a hold")
        time.sleep(0.2)
        held = self.marker.count() - before
        # GNOME's defaults: the first repeat after 500 ms, then one every 30 ms.
        self.assertGreaterEqual(held, 5, "a one-second hold runs the command on the repeats")
        self.assertTrue(harness.holds_for(lambda: self.marker.count() == before + held, QUIET),
                        "the runs end with the release")

    def test_a_live_change_of_the_binding_is_followed_and_another_entry_keeps_its_own(self):
        other = Marker(self.profile.root / "other")
        other_path = self.bindings.add("Other", other.command, "<Control><Alt>k", "other")
        old, new = self.keys(), self.keys("Control+Alt+d")
        self.first_run(old, self.marker, "the keybinding running on its chord")

        harness.gsettings("set", f"{harness.CUSTOM_KEYBINDING}:{self.path}", "binding", "<Control><Alt>d")
        self.first_run(new, self.marker, "the keybinding running on its new chord")
        before = self.marker.count()
        old.tap()
        self.assertTrue(harness.holds_for(lambda: self.marker.count() == before, QUIET),
                        "the old chord no longer runs it")
        self.runs_once_more(new, self.marker, "a tap of the new chord")

        self.assertEqual(other.count(), 0)
        self.runs_once_more(self.keys("Control+Alt+k"), other, "the other entry on its own chord")
        self.assertEqual(self.bindings.entry(other_path),
                         {"name": "Other", "command": other.command, "binding": "<Control><Alt>k"})

    def test_foot_receives_what_is_typed(self):
        from test_wayland_app import Foot
        foot = Foot(self.profile.root / "foot-received")
        self.addCleanup(foot.close)
        foot.take_focus("typed")


class GtkTarget:
    """The small GTK window of tests/support/gtk_typing_target.py: what is typed into it."""

    def __init__(self, path):
        self.output = path
        self.process = harness.Process(
            [harness.gi_python(), str(harness.SUPPORT / "gtk_typing_target.py"), str(self.output)],
            dict(os.environ), "GTK typing target")
        harness.wait_until(self.output.exists, 20, "the GTK window on screen", detail=self.process.describe)

    def received(self) -> str:
        return self.output.read_text()

    def take_focus(self, keys: DesktopKeys, letters: str) -> None:
        """Waits until the window holds the keyboard focus: typed letters arrive in it."""
        def probe():
            before = self.received()
            keys.type(letters)
            try:
                harness.wait_until(lambda: len(self.received()) >= len(before) + len(letters), 1, "the probe")
            except harness.DeadlineExceeded:
                if self.received() == before:
                    return False
            if self.received() != before + letters:
                raise AssertionError(f"the window has {self.received()!r} after {before!r} for {letters!r}")
            return True

        harness.wait_until(probe, 20, "the GTK window receiving the keyboard", interval=0.1,
                           detail=self.process.describe)

    def close(self):
        self.process.stop()


class ShortcutSession:
    """A GlobalShortcuts portal session of tests/support/portal_client.py with one
    shortcut, which it sends in CreateSession's options and in BindShortcuts."""

    def __init__(self, shortcut_id: str, trigger: str):
        self.process = harness.Process(
            [harness.gi_python(), str(harness.SUPPORT / "portal_client.py"), "shortcuts", shortcut_id, trigger],
            dict(os.environ), "portal client")
        harness.wait_until(lambda: self.event("bound") is not None, 20, "BindShortcuts answered",
                           detail=self.process.describe)

    def events(self) -> list[dict]:
        return [json.loads(line) for line in self.process.stdout.splitlines() if line.startswith("{")]

    def event(self, kind: str):
        return next((e[kind] for e in self.events() if kind in e), None)

    def signals(self) -> list[str]:
        return [kind for e in self.events() for kind in e if kind in ("activated", "deactivated")]

    def stop(self):
        self.process.stop()


class KdeShortcutTest(unittest.TestCase):
    def setUp(self):
        harness.require_desktop("kde")
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)

    def keys(self) -> DesktopKeys:
        keys = DesktopKeys("kde")
        self.addCleanup(keys.close)
        return keys

    def test_a_shortcut_sent_in_create_session_is_bound_and_reports_its_press_and_release(self):
        session = ShortcutSession("dictate", "CTRL+ALT+space")
        self.addCleanup(session.stop)
        for answer in ("created", "bound"):
            self.assertEqual(session.event(answer),
                             [["dictate", {"description": "Test shortcut", "trigger_description": "Ctrl+Alt+Space"}]],
                             answer)

        keys = self.keys()
        keys.press()
        harness.wait_until(lambda: "activated" in session.signals(), 5, "Activated on the chord",
                           detail=session.process.describe)
        time.sleep(0.3)
        self.assertNotIn("deactivated", session.signals(), "held, not released")
        keys.release()
        harness.wait_until(lambda: session.signals()[-1:] == ["deactivated"], 5, "Deactivated on the release",
                           detail=session.process.describe)
        self.assertTrue(harness.holds_for(lambda: session.signals()[-1] == "deactivated", QUIET))

    def test_a_gtk_window_receives_what_is_typed_through_the_portal(self):
        target = GtkTarget(self.profile.root / "gtk-received")
        self.addCleanup(target.close)
        target.take_focus(self.keys(), "typed")


if __name__ == "__main__":
    unittest.main()
