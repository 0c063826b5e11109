"""The dictation shortcut of the real app on real headless desktops, pressed as a user's
fingers press it.

GNOME Shell 43 (scripts/test-env --gnome-shell) has no GlobalShortcuts portal: the setup
card's "Add the shortcut to GNOME Settings" writes one custom keybinding that runs
talvira-desktop-remote --press, and GNOME runs it on every press and auto-repeat. There a
user clicks the button, holds Control+Alt+Space while speaking, and the words are typed
into foot; "hold" records while the chord is held and stops on its release; "toggle"
starts on one press and stops on the next, ignoring the repeats of a hold; a newly saved
shortcut is followed; another custom keybinding is left alone; and a combination another
entry already uses is said.

KDE Plasma 5.27 (scripts/test-env --kde) binds the app's portal shortcut when CreateSession
carries it: a held chord records and its release stops ("hold")."""

import os
import re
import subprocess
import threading
import time
import unittest

import harness
import test_dictation
import test_wayland_app
from harness import CustomKeybindings, DesktopKeys, Marker

TALVIRA_PATH = harness.CUSTOM_KEYBINDINGS_PATH + "talvira-dictate/"
ADD_BUTTON = "Add the shortcut to GNOME Settings"
NAME = "Dictate with Talvira"
SPEECH = "espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay"

# Every button of the setup card, its details opened.
CARD_BUTTONS = """
const card = document.getElementById('device-setup');
if (!card) return null;
if (!document.getElementById('setup-details')) card.querySelector('.toggle-details').click();
return [...card.querySelectorAll('button')].map((b) => ({text: b.textContent, disabled: b.disabled}));
"""
CARD_TEXT = "return document.getElementById('device-setup')?.textContent ?? null;"


def setUpModule():
    harness.require_test_env()


def speak() -> None:
    subprocess.run(SPEECH, shell=True, timeout=30, check=True)


class DesktopShortcutTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # run by the dictation suite itself

    def phase(self, app) -> str:
        return self.dictation(app)["phase"]

    def wait_phase(self, app, phases, what: str, timeout: float = 20.0) -> dict:
        phases = (phases,) if isinstance(phases, str) else phases
        return harness.wait_until(lambda: (lambda d: d if d["phase"] in phases else None)(self.dictation(app)),
                                  timeout, what, interval=0.1, detail=lambda: str(self.dictation(app)))

    def stays(self, app, phase: str, duration: float) -> bool:
        return harness.holds_for(lambda: self.phase(app) == phase, duration, interval=0.1)

    def records_while_speaking(self, app, pressed: float) -> None:
        """Speaks while the chord stays held, then holds a second more; fails with when
        (seconds after the press) and how the recording ended if it did not last."""
        speech = threading.Thread(target=speak)
        speech.start()
        ended = None

        def watch(until):
            nonlocal ended
            while ended is None and until():
                state = self.dictation(app)
                if state["phase"] != "recording":
                    ended = (round(time.monotonic() - pressed, 2), state)
                time.sleep(0.1)

        watch(speech.is_alive)
        speech.join()
        quiet_end = time.monotonic() + 1.0
        watch(lambda: time.monotonic() < quiet_end)
        self.assertIsNone(ended, "the recording ended while the chord was held")

    def save(self, app, **changes) -> None:
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        kind, stored = app.session.invoke("save_settings", {"settings": dict(snapshot["settings"], **changes)})
        self.assertEqual(kind, "ok", stored)

    def shortcut(self, app) -> dict:
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot["shortcut"]

    def finished(self, app) -> dict:
        state = self.wait_phase(app, ("success", "error"), "the dictation finished", 60)
        self.assertEqual(state["phase"], "success", state)
        self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        return state

    def keys(self, kind: str, chord: str = "Control+Alt+space") -> DesktopKeys:
        keys = DesktopKeys(kind, chord)
        self.addCleanup(keys.close)
        return keys


KDE_PORTAL = os.environ.get("TALVIRA_ENV_KDE_PORTAL") == "1"


class GnomeShellCase(DesktopShortcutTest, test_wayland_app.WaylandCardTest):
    """GNOME Shell with the custom keybinding route: set-up and what its tests share."""

    def setUp(self):
        harness.require_desktop("gnome-shell")
        harness.require_app()
        self.remote = harness.require_remote()
        super().setUp()
        self.profile.share_dconf()
        self.bindings = CustomKeybindings()
        self.addCleanup(self.bindings.reset)

    def add_from_the_card(self, app) -> None:
        """Clicks the card's button, as a user does once, and waits for GNOME's entry."""
        buttons = harness.wait_until(
            lambda: (lambda b: b if b and any(x["text"] == ADD_BUTTON for x in b) else None)(
                app.session.execute(CARD_BUTTONS)),
            20, f"the card offering {ADD_BUTTON!r}", detail=lambda: str(app.session.execute(CARD_TEXT)))
        self.assertIn({"text": ADD_BUTTON, "disabled": False}, buttons)
        self.assertTrue(app.session.execute(test_wayland_app.CLICK_SCRIPT, ADD_BUTTON))
        harness.wait_until(lambda: TALVIRA_PATH in self.bindings.paths(), 10, "the entry in GNOME's settings",
                           detail=lambda: str(self.bindings.paths()))
        self.assertEqual(self.bindings.entry(TALVIRA_PATH), {
            "name": NAME, "command": f"{self.remote} --press", "binding": "<Control><Alt>space"})

    def desktop_caught_up(self) -> None:
        """Waits until GNOME has run the last press command it had to run."""
        pattern = f"^{re.escape(str(self.remote))} --press"
        harness.wait_until(lambda: harness.holds_for(
            lambda: harness.run(["pgrep", "-f", pattern], timeout=10).returncode != 0, 0.6, interval=0.02),
            20, "the desktop done with the repeats")

    def pressed(self, keys: DesktopKeys, app) -> None:
        """The first press after the entry was written: GNOME regrabs shortly after."""
        def starts():
            keys.tap()
            return not self.stays(app, "idle", 0.5)
        harness.wait_until(starts, 5, "the chord reaching the app", interval=0.1,
                           detail=lambda: str(self.dictation(app)))


@unittest.skipIf(KDE_PORTAL, "the portal has KDE's backend here: GnomeShellWithKdePortalTest")
class GnomeShellShortcutTest(GnomeShellCase):
    def test_one_click_then_a_held_chord_while_speaking_types_the_words_into_foot(self):
        other = Marker(self.profile.root / "other-ran")
        other_path = self.bindings.add("Open notes", other.command, "<Control><Alt>k", "notes")
        app = self.start_app()
        self.connect(app)
        self.assertEqual(self.dictation(app)["phase"], "idle")
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "not_granted", 20,
                           "typing offered but not allowed", detail=lambda: str(self.permissions(app)))
        self.allow_typing_from_the_card(app)
        self.add_from_the_card(app)
        self.assertEqual(self.bindings.paths(), [other_path, TALVIRA_PATH])
        self.assertIs(self.shortcut(app)["available"], True, self.shortcut(app))

        foot = test_wayland_app.Foot(self.profile.root / "foot-received")
        self.addCleanup(foot.close)
        foot.take_focus("focus")

        keys = self.keys("gnome")
        time.sleep(0.5)  # GNOME regrabs after the entry is written
        keys.press()
        pressed = time.monotonic()
        self.wait_phase(app, "recording", "recording while the chord is held", 10)
        self.records_while_speaking(app, pressed)
        keys.release()
        # The desktop runs the press command for every repeat, and on a busy machine runs the
        # last ones late: the release is seen once they stop.
        self.wait_phase(app, ("transcribing", "success", "error"), "the recording stopped by the release", 5)
        state = self.finished(app)
        self.assertEqual(state["delivery"], {"inserted": True, "copied": False, "message": "ready"}, state)
        expected = "focus" + state["text"]
        harness.wait_until(lambda: foot.received() == expected, 20, "the words typed into foot",
                           detail=lambda: f"foot has {foot.received()!r}, the transcript is {state['text']!r}")

        # The other entry is as it was, and still does its own work.
        self.assertEqual(self.bindings.entry(other_path),
                         {"name": "Open notes", "command": other.command, "binding": "<Control><Alt>k"})
        self.keys("gnome", "Control+Alt+k").tap()
        harness.wait_until(lambda: other.count() == 1, 5, "the other entry running on its own chord")

    def test_toggle_mode_a_press_starts_the_next_stops_and_a_holds_repeats_change_nothing(self):
        app = self.start_app()
        self.connect(app)
        self.save(app, mode="toggle", output="clipboard")
        self.add_from_the_card(app)
        keys = self.keys("gnome")
        self.pressed(keys, app)
        self.wait_phase(app, "recording", "recording after a tap", 10)
        self.assertTrue(self.stays(app, "recording", 1.0), "a tap's recording goes on after the release")
        keys.tap()
        self.wait_phase(app, ("transcribing", "success", "error"), "the next tap stopping it", 5)
        self.finished(app)

        # A held chord repeats; in "toggle" the repeats of one hold are one press. A press
        # within the keyboard's delay and the margin of the last tap would be taken for its
        # first repeat, so this one comes later, as a user's next dictation does.
        time.sleep(1.2)
        keys.press()
        self.wait_phase(app, "recording", "recording after a press", 10)
        time.sleep(1.2)
        keys.release()
        self.assertTrue(self.stays(app, "recording", 1.0), "the repeats of the hold did not stop it")
        # A busy machine's desktop runs a held chord's repeats behind time, and a tap it runs
        # right behind them cannot be told from one of them: the next dictation's tap comes
        # once the desktop has caught up.
        self.desktop_caught_up()
        keys.tap()
        self.wait_phase(app, ("transcribing", "success", "error"), "the next tap stopping it", 5)

    def test_toggle_mode_a_stop_press_held_a_second_types_only_after_its_release(self):
        app = self.start_app()
        self.connect(app)
        self.save(app, mode="toggle")
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "not_granted", 20,
                           "typing offered but not allowed", detail=lambda: str(self.permissions(app)))
        self.allow_typing_from_the_card(app)
        self.add_from_the_card(app)
        foot = test_wayland_app.Foot(self.profile.root / "foot-received")
        self.addCleanup(foot.close)
        foot.take_focus("focus")

        keys = self.keys("gnome")
        self.pressed(keys, app)
        self.wait_phase(app, "recording", "recording after a tap", 10)
        time.sleep(1.0)
        # The stop comes with the press; the local result is back long before the keys are
        # up, and typed while Control and Alt are down it would be shortcuts in foot.
        keys.press()
        self.wait_phase(app, ("transcribing", "success", "error"), "the press stopping it", 5)
        time.sleep(1.0)
        self.assertEqual(foot.received(), "focus", "nothing typed while the chord is held")
        keys.release()
        state = self.finished(app)
        self.assertEqual(state["delivery"], {"inserted": True, "copied": False, "message": "ready"}, state)
        expected = "focus" + state["text"]
        harness.wait_until(lambda: foot.received() == expected, 20, "exactly the words typed into foot",
                           detail=lambda: f"foot has {foot.received()!r}, the transcript is {state['text']!r}")
        self.assertTrue(harness.holds_for(lambda: self.phase(app) != "recording", 0.5, interval=0.1),
                        "the held press's repeats started nothing")

    def test_a_newly_saved_shortcut_is_followed(self):
        app = self.start_app()
        self.connect(app)
        self.save(app, mode="toggle", output="clipboard")
        self.add_from_the_card(app)
        self.save(app, shortcut="Control+Alt+D")
        harness.wait_until(lambda: self.bindings.get(TALVIRA_PATH, "binding").lower() == "<control><alt>d", 10,
                           "the entry bound to the new shortcut",
                           detail=lambda: str(self.bindings.entry(TALVIRA_PATH)))
        self.assertEqual(self.bindings.paths(), [TALVIRA_PATH], "one entry, not a second one")

        self.pressed(self.keys("gnome", "Control+Alt+d"), app)
        self.wait_phase(app, "recording", "recording on the new chord", 10)
        self.assertEqual(app.session.invoke("cancel_dictation"), ("ok", None))
        self.wait_phase(app, "error", "the dictation cancelled")
        self.keys("gnome").tap()
        self.assertTrue(harness.holds_for(lambda: self.phase(app) != "recording", 1.0, interval=0.1),
                        "the old chord starts nothing")

    def test_a_combination_another_entry_uses_is_said(self):
        self.bindings.add("Open terminal", "foot", "<Control><Alt>space", "terminal")
        app = self.start_app()
        self.connect(app)
        self.add_from_the_card(app)

        def conflict_said():
            said = f"{self.shortcut(app).get('description', '')} {app.session.execute(CARD_TEXT) or ''}"
            return "Open terminal" in said
        harness.wait_until(conflict_said, 10, "the conflict with “Open terminal” said",
                           detail=lambda: f"{self.shortcut(app)}\n{app.session.execute(CARD_TEXT)}")
        self.assertEqual(self.bindings.entry(harness.CUSTOM_KEYBINDINGS_PATH + "terminal/"),
                         {"name": "Open terminal", "command": "foot", "binding": "<Control><Alt>space"})


@unittest.skipUnless(KDE_PORTAL, "needs TALVIRA_ENV_KDE_PORTAL=1 scripts/test-env --gnome-shell")
class GnomeShellWithKdePortalTest(GnomeShellCase):
    """GNOME 43 on a machine that once installed Plasma: the portal offers GlobalShortcuts
    through KDE's backend, which binds nothing without KDE's shortcut daemon. GNOME's own
    backend has no GlobalShortcuts before GNOME 48, so the card offers GNOME Settings first,
    with no click on a route that cannot work."""

    def test_gnome_settings_are_offered_first_and_bind_the_shortcut(self):
        app = self.start_app()
        self.connect(app)
        harness.wait_until(lambda: self.shortcut(app).get("desktop") == "gnome", 20, "the GNOME route chosen",
                           detail=lambda: str(self.shortcut(app)))
        buttons = [b["text"] for b in app.session.execute(CARD_BUTTONS) or []]
        self.assertNotIn("Enable system shortcut", buttons)
        self.add_from_the_card(app)
        self.save(app, mode="toggle", output="clipboard")
        keys = self.keys("gnome")
        self.pressed(keys, app)
        self.wait_phase(app, "recording", "recording after a tap", 10)
        self.assertEqual(app.session.invoke("cancel_dictation"), ("ok", None))


class KdeShortcutTest(DesktopShortcutTest):
    def setUp(self):
        harness.require_desktop("kde")
        harness.require_app()
        # The same tree that has the remote control sends the shortcut in CreateSession,
        # which KDE 5.27 needs to bind anything.
        harness.require_remote()
        super().setUp()

    def test_the_portal_binds_the_shortcut_and_a_held_chord_records_until_its_release(self):
        app = self.start_app()
        self.connect(app)
        self.assertEqual(self.dictation(app)["phase"], "idle")
        self.assertEqual(app.session.invoke("request_shortcut_permission"), ("ok", None))
        harness.wait_until(lambda: self.shortcut(app)["available"] is True, 20, "the shortcut bound by KDE",
                           interval=0.2, detail=lambda: str(self.shortcut(app)))
        self.assertIn("Ctrl+Alt+Space", self.shortcut(app)["description"])

        keys = self.keys("kde")
        keys.press()
        pressed = time.monotonic()
        self.wait_phase(app, "recording", "recording while the chord is held", 10)
        self.records_while_speaking(app, pressed)
        keys.release()
        self.wait_phase(app, ("transcribing", "success", "error"), "the recording stopped by the release", 5)
        self.finished(app)


if __name__ == "__main__":
    unittest.main()
