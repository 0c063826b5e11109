"""The real app on a Wayland session. On the headless GNOME desktop (scripts/test-env
--wayland) typing into other apps goes through the desktop's RemoteDesktop portal:
before consent the permission object says "not_granted" and the setup card offers
"Enable text insertion"; the card's button opens the desktop's own dialog, answered
here as a user would; then "granted", and a dictation with output "insert" is typed
exactly into foot, the app with the keyboard focus. Without the portal (the X11 test
desktop runs none) typing stays "manual" and the card says to paste."""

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
NO_PORTAL_ROW_BODY = "On Wayland, use clipboard mode and paste into the destination app. Automatic typing is not available."
NO_PORTAL_NOTE = (
    "Wayland uses your system’s shortcut permission dialog. Automatic text insertion is unavailable; use clipboard "
    "output. Some desktops do not provide global shortcuts."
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
  notes: [...document.querySelectorAll('p.note')].map((p) => p.textContent),
};
"""

CLICK_SCRIPT = """
const button = [...document.querySelectorAll('#device-setup button')].find((b) => b.textContent === arguments[0]);
if (!button || button.disabled) return false;
button.click();
return true;
"""


def setUpModule():
    harness.require_test_env()
    harness.require_app()


ON_GNOME = os.environ.get("XDG_SESSION_TYPE") == "wayland"


class Foot:
    """foot running `cat` into a file: what the keyboard types there arrives unchanged."""

    def __init__(self, output: Path):
        self.output = output
        script = f"stty -icanon -echo -isig -ixon; exec cat > '{output}'"
        self.process = harness.Process(["foot", "sh", "-c", script], dict(os.environ, LC_ALL="C.UTF-8"), "foot")
        harness.wait_until(output.exists, 20, "foot started", detail=self.process.describe)

    def received(self) -> str:
        return self.output.read_bytes().decode("utf-8", "replace")

    def probe(self, letters: str) -> bool:
        """Types `letters` through mutter (harmless wherever else they land) and tells
        whether foot received them, which proves that foot holds the keyboard focus."""
        before = self.received()
        out = harness.run([gi_python(), str(SUPPORT / "mutter_keyboard.py"), letters], timeout=20)
        if out.returncode != 0:
            raise AssertionError(f"mutter_keyboard.py: {out.stderr}")
        try:
            harness.wait_until(lambda: len(self.received()) >= len(before) + len(letters), 2, "the probe in foot",
                               interval=0.1)
        except harness.DeadlineExceeded:
            if self.received() == before:
                return False
        if self.received() != before + letters:
            raise AssertionError(f"foot received {self.received()!r} after {before!r} for the probe {letters!r}")
        return True

    def take_focus(self, letters: str) -> None:
        """Waits until foot holds the keyboard focus: a newly mapped window is focused
        once it has drawn itself."""
        harness.wait_until(lambda: self.probe(letters), 30, "foot receiving the keyboard", interval=0.1,
                           detail=self.process.describe)

    def close(self):
        self.process.stop()


class WaylandCardTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # run by the dictation suite itself

    def permissions(self, app) -> dict:
        kind, permissions = app.session.invoke("get_permissions")
        self.assertEqual(kind, "ok", permissions)
        return permissions

    def card(self, app) -> dict:
        return harness.wait_until(lambda: app.session.execute(CARD_SCRIPT), 20, "the setup card's typing row")

    def card_with_badge(self, app, badge: str, what: str) -> dict:
        """Waits for the typing row to show `badge`, failing with the row last seen."""
        return harness.wait_until(lambda: (lambda c: c if c["badge"] == badge else None)(self.card(app)), 20,
                                  what, detail=lambda: str(self.card(app)))

    def allow_typing_from_the_card(self, app) -> None:
        """Clicks "Enable text insertion" while a user answers the desktop's dialog."""
        answerer = harness.Process([gi_python(), str(SUPPORT / "answer_portal_dialog.py"), "4"],
                                   dict(os.environ), "dialog answer")
        self.addCleanup(answerer.stop)
        self.assertTrue(app.session.execute(CLICK_SCRIPT, "Enable text insertion"), self.card(app))
        self.assertEqual(answerer.wait_exit(60), 0, answerer.describe())
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "granted", 30, "typing allowed",
                           detail=lambda: f"{self.permissions(app)}\n{self.card(app)}")


@unittest.skipUnless(ON_GNOME, "needs the headless GNOME desktop of scripts/test-env --wayland")
class WaylandAppTest(WaylandCardTest):
    def test_the_setup_card_offers_typing_then_shows_it_allowed_after_the_desktop_dialog(self):
        app = self.start_app()
        self.connect(app)
        kind, snapshot = app.session.invoke("get_state")
        self.assertIs(snapshot["wayland"], True)

        # Offered, not yet allowed, once the app has asked the portal what it offers.
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "not_granted", 20,
                           "typing offered but not allowed", detail=lambda: str(self.permissions(app)))
        card = self.card_with_badge(app, "Not enabled", "the card showing typing not enabled")
        self.assertEqual(card["body"], TYPING_ROW_BODY)
        self.assertIn({"text": "Enable text insertion", "disabled": False}, card["buttons"])
        self.assertIn(WAYLAND_NOTE, card["notes"])

        self.allow_typing_from_the_card(app)
        card = self.card_with_badge(app, "Allowed", "the card showing typing allowed")
        self.assertEqual(card["body"], TYPING_ROW_BODY)
        self.assertNotIn("Enable text insertion", [b["text"] for b in card["buttons"]])
        self.assertIn(WAYLAND_NOTE, card["notes"])

    def dictate_with_foot(self, foot_first: bool):
        """After consent, one dictation with foot as the typing target: started before
        the dictation (the overlay must leave it the focus) or while recording (the
        user clicks back into their app). Returns the app, foot, the finished
        dictation state, and whether foot held the focus while recording."""
        app = self.start_app()
        self.connect(app)
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(snapshot["settings"]["output"], "insert")
        harness.wait_until(lambda: self.permissions(app)["insertion"] == "not_granted", 20,
                           "typing offered but not allowed", detail=lambda: str(self.permissions(app)))
        self.allow_typing_from_the_card(app)

        def open_foot():
            foot = Foot(self.profile.root / "foot-received")
            self.addCleanup(foot.close)
            foot.take_focus("focus")
            return foot

        foot = open_foot() if foot_first else None
        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.dictation(app)["phase"] == "recording", 20, "the recording phase",
                           detail=lambda: str(self.dictation(app)))
        foot = foot or open_foot()
        focused = foot.probe("rec")
        subprocess.run("espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay",
                       shell=True, timeout=30, check=True)
        self.assertEqual(app.session.invoke("stop_dictation"), ("ok", None))
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.dictation(app)),
            60, "the dictation finished")
        self.assertEqual(state["phase"], "success", state)
        self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        return app, foot, state, focused

    def dictate_into_foot(self, foot_first: bool):
        """The dictation of `dictate_with_foot`, typed exactly into foot."""
        app, foot, state, focused = self.dictate_with_foot(foot_first)
        self.assertEqual(state["delivery"], {"inserted": True, "copied": False, "message": "ready"}, state)
        self.assertTrue(focused, f"foot lost the keyboard focus while recording; it has {foot.received()!r}")
        expected = "focusrec" + state["text"]
        harness.wait_until(lambda: foot.received() == expected, 20, "the transcript typed into foot",
                           detail=lambda: f"foot has {foot.received()!r}, the transcript is {state['text']!r}")
        self.assertTrue(harness.holds_for(lambda: foot.received() == expected, 0.5), foot.received())

    def test_after_consent_a_dictation_is_typed_exactly_into_the_app_with_the_focus(self):
        self.dictate_into_foot(foot_first=False)

    # mutter gives the keyboard focus to every newly mapped toplevel, and GTK 3 on Wayland
    # ignores accept-focus and focus-on-map: an overlay shown here would take the text.
    def test_the_overlay_leaves_the_focus_with_the_app_the_text_is_meant_for(self):
        self.dictate_into_foot(foot_first=True)


# The overlay's copy view as the page shows it, with the height of the words' box, one
# line of its text and the window.
COPY_VIEW_SCRIPT = """
const view = document.querySelector('.copy-view');
if (!view) return null;
const words = view.querySelector('.copy-text');
return {
  text: words?.textContent ?? null,
  hint: view.querySelector('.copy-hint')?.textContent ?? null,
  buttons: [...view.querySelectorAll('button')].map((b) => b.textContent),
  words_height: words ? words.getBoundingClientRect().height : 0,
  line_height: words ? parseFloat(getComputedStyle(words).lineHeight) : 0,
  window_height: window.innerHeight,
  buttons_bottom: Math.max(...[...view.querySelectorAll('button')].map((b) => b.getBoundingClientRect().bottom)),
};
"""


@unittest.skipUnless(ON_GNOME, "needs the headless GNOME desktop of scripts/test-env --wayland")
class LateResultTest(WaylandAppTest):
    """The service answers 4.5 s after the stop. On Wayland nobody can see where the
    keyboard is by then (the user may be in a chat, where a typed line break sends), so
    the text is not typed: it waits in the overlay's copy view, saying why, although
    typing is allowed and the overlay otherwise stays hidden."""

    test_the_setup_card_offers_typing_then_shows_it_allowed_after_the_desktop_dialog = None
    test_after_consent_a_dictation_is_typed_exactly_into_the_app_with_the_focus = None
    test_the_overlay_leaves_the_focus_with_the_app_the_text_is_meant_for = None

    def setUp(self):
        os.environ["TALVIRA_LOCAL_SERVICE_TEST_RESULT_DELAY_MS"] = "4500"
        self.addCleanup(os.environ.pop, "TALVIRA_LOCAL_SERVICE_TEST_RESULT_DELAY_MS", None)
        super().setUp()

    def test_a_result_coming_late_is_shown_in_the_overlay_and_not_typed(self):
        app, foot, state, focused = self.dictate_with_foot(foot_first=True)
        self.assertTrue(focused, f"foot lost the keyboard focus while recording; it has {foot.received()!r}")
        self.assertEqual(state["delivery"], {"inserted": False, "copied": False, "message": "late_result"}, state)
        self.assertTrue(harness.holds_for(lambda: foot.received() == "focusrec", 1.0), foot.received())
        app.window_handle(overlay=True)
        view = harness.wait_until(lambda: app.session.execute(COPY_VIEW_SCRIPT), 20, "the overlay's copy view")
        self.assertEqual(view["text"], state["text"])
        self.assertIn("so it was not typed", view["hint"])
        self.assertEqual(view["buttons"], ["", "Copy text", "Close"])
        # The words are what the user came for: their box shows at least a line of readable text, and the
        # buttons below them stay inside the window.
        self.assertGreater(view["line_height"], 10, view)
        self.assertGreaterEqual(view["words_height"], view["line_height"], view)
        self.assertLessEqual(view["buttons_bottom"], view["window_height"] + 0.5, view)
        # The next dictation waits until the text is copied or closed.
        self.assertEqual(app.session.invoke("start_dictation"),
                         ("error", "Copy or close the current result before starting another dictation."))


@unittest.skipIf(ON_GNOME, "needs a desktop without the RemoteDesktop portal")
class WithoutThePortalTest(WaylandCardTest):
    """A Wayland session whose desktop offers no RemoteDesktop portal (the X11 test
    desktop runs none): typing stays "manual" and the card says to paste."""

    def setUp(self):
        self.addCleanup(os.environ.__setitem__, "XDG_SESSION_TYPE", os.environ["XDG_SESSION_TYPE"])
        os.environ["XDG_SESSION_TYPE"] = "wayland"
        super().setUp()

    def test_typing_stays_manual_and_the_card_offers_no_consent(self):
        app = self.start_app()
        self.connect(app)
        self.assertEqual(app.session.invoke("request_insertion_permission"),
                         ("error", "Your desktop does not offer typing into other apps. Use clipboard mode instead."))
        self.assertEqual(self.permissions(app)["insertion"], "manual")
        card = self.card_with_badge(app, "Manual paste", "the card showing manual paste")
        self.assertEqual(card["body"], NO_PORTAL_ROW_BODY)
        self.assertNotIn("Enable text insertion", [b["text"] for b in card["buttons"]])
        self.assertIn(NO_PORTAL_NOTE, card["notes"])
        self.assertNotIn(WAYLAND_NOTE, card["notes"])


if __name__ == "__main__":
    unittest.main()
