"""The real app on the headless GNOME desktop (scripts/test-env --wayland): typing into
other apps goes through the desktop's RemoteDesktop portal. Before consent the
permission object says "not_granted" and the setup card offers "Enable text insertion";
the card's button opens the desktop's own dialog, answered here as a user would; then
"granted", and a dictation with output "insert" is typed exactly into foot, which kept
the keyboard focus throughout. Skipped on any other desktop."""

import os
import subprocess
import unittest
from pathlib import Path

import harness
import test_dictation
from test_tray import gi_python

SUPPORT = harness.REPO / "tests" / "support"

# What the setup card and the dictation card show on a Wayland desktop whose portal
# offers typing (the English texts).
TYPING_ROW_BODY = (
    "Your Wayland desktop asks once whether Talvira may type into other apps. Only your dictated text is "
    "typed, into the app you are using. If your keyboard layout lacks a character of it, nothing is typed "
    "and you paste the text instead."
)
WAYLAND_NOTE = (
    "Wayland uses your system’s permission dialogs for the shortcut and for typing into other apps. "
    "Some desktops do not provide global shortcuts."
)

# The setup card's typing row as the page shows it: badge, body and buttons.
CARD_SCRIPT = """
const card = document.getElementById('device-setup');
if (!card) return null;
if (!document.getElementById('setup-details')) card.querySelector('.toggle-details').click();
const rows = [...card.querySelectorAll('.setup-row')];
const row = rows.find((r) => r.querySelector('h3')?.textContent === 'Type into other apps');
if (!row) return null;
return {
  badge: row.querySelector('.badge')?.textContent ?? null,
  body: row.querySelector('p')?.textContent ?? null,
  buttons: [...row.querySelectorAll('button')].map((b) => ({text: b.textContent, disabled: b.disabled})),
  note: document.querySelector('p.note')?.textContent ?? null,
};
"""

CLICK_SCRIPT = """
const button = [...document.querySelectorAll('#device-setup button')].find((b) => b.textContent === arguments[0]);
if (!button || button.disabled) return false;
button.click();
return true;
"""


def setUpModule():
    if os.environ.get("XDG_SESSION_TYPE") != "wayland":
        raise unittest.SkipTest("needs the headless GNOME desktop of scripts/test-env --wayland")
    harness.require_test_env()
    harness.require_app()


class Foot:
    """foot running `cat` into a file: what the keyboard types there arrives unchanged."""

    def __init__(self, output: Path):
        self.output = output
        script = f"stty -icanon -echo -isig -ixon; exec cat > '{output}'"
        self.process = harness.Process(["foot", "sh", "-c", script], dict(os.environ, LC_ALL="C.UTF-8"), "foot")
        harness.wait_until(output.exists, 20, "foot started", detail=self.process.describe)

    def received(self) -> str:
        return self.output.read_bytes().decode("utf-8", "replace")

    def take_focus(self, probe: str) -> None:
        """Types `probe` (letters only: harmless wherever else it lands) through mutter
        until foot receives it, which proves that foot holds the keyboard focus; a newly
        mapped window is focused once it has drawn itself."""

        def arrived():
            out = harness.run([gi_python(), str(SUPPORT / "mutter_keyboard.py"), probe], timeout=20)
            if out.returncode != 0:
                raise AssertionError(f"mutter_keyboard.py: {out.stderr}")
            try:
                return harness.wait_until(self.received, 2, "the probe in foot", interval=0.1)
            except harness.DeadlineExceeded:
                return None

        received = harness.wait_until(arrived, 30, "foot receiving the keyboard", interval=0.1,
                                      detail=self.process.describe)
        if received != probe:
            raise AssertionError(f"foot received {received!r} for the probe {probe!r}")

    def close(self):
        self.process.stop()


class WaylandAppTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # run by the dictation suite itself

    def permissions(self, app) -> dict:
        kind, permissions = app.session.invoke("get_permissions")
        self.assertEqual(kind, "ok", permissions)
        return permissions

    def card(self, app) -> dict:
        return harness.wait_until(lambda: app.session.execute(CARD_SCRIPT), 20, "the setup card's typing row")

    def allow_typing_from_the_card(self, app) -> None:
        """Clicks "Enable text insertion" while a user answers the desktop's dialog."""
        answerer = harness.Process([gi_python(), str(SUPPORT / "answer_portal_dialog.py"), "4"],
                                   dict(os.environ), "dialog answer")
        self.addCleanup(answerer.stop)
        self.assertTrue(app.session.execute(CLICK_SCRIPT, "Enable text insertion"), self.card(app))
        self.assertEqual(answerer.wait_exit(60), 0, answerer.describe())
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "granted", 30, "typing allowed",
                           detail=lambda: f"{self.permissions(app)}\n{self.card(app)}")

    def test_consent_through_the_desktop_dialog_then_a_dictation_is_typed_into_foot(self):
        app = self.start_app()
        self.connect(app)
        kind, snapshot = app.session.invoke("get_state")
        self.assertIs(snapshot["wayland"], True)
        self.assertEqual(snapshot["settings"]["output"], "insert")

        # Offered, not yet allowed, once the app has asked the portal what it offers.
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "not_granted", 20,
                           "typing offered but not allowed", detail=lambda: str(self.permissions(app)))
        card = harness.wait_until(
            lambda: (lambda c: c if c["badge"] == "Not enabled" else None)(self.card(app)), 20,
            "the card showing typing not enabled", detail=lambda: str(self.card(app)))
        self.assertEqual(card["body"], TYPING_ROW_BODY)
        self.assertIn({"text": "Enable text insertion", "disabled": False}, card["buttons"])
        self.assertEqual(card["note"], WAYLAND_NOTE)

        self.allow_typing_from_the_card(app)
        card = harness.wait_until(
            lambda: (lambda c: c if c["badge"] == "Allowed" else None)(self.card(app)), 20,
            "the card showing typing allowed", detail=lambda: str(self.card(app)))
        self.assertEqual(card["body"], TYPING_ROW_BODY)
        self.assertNotIn("Enable text insertion", [b["text"] for b in card["buttons"]])
        self.assertEqual(card["note"], WAYLAND_NOTE)

        # foot takes the keyboard; the dictation is started as the shortcut would, without
        # the app's windows taking the focus from it.
        foot = Foot(self.profile.root / "foot-received")
        self.addCleanup(foot.close)
        probe = "focus"
        foot.take_focus(probe)

        self.speak(app)
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.dictation(app)),
            60, "the dictation finished")
        self.assertEqual(state["phase"], "success", state)
        self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        self.assertEqual(state["delivery"]["message"], "ready", state)
        self.assertIs(state["delivery"]["inserted"], True, state)
        harness.wait_until(lambda: foot.received() == probe + state["text"], 20, "the transcript typed into foot",
                           detail=lambda: f"foot has {foot.received()!r}, the transcript is {state['text']!r}")
        self.assertTrue(harness.holds_for(lambda: foot.received() == probe + state["text"], 0.5), foot.received())


if __name__ == "__main__":
    unittest.main()
