"""The real binary on a Wayland session against the stand-in portal's GlobalShortcuts
interface (tests/support/fake_portal.py): every shortcut state the portal session can
show, and a restart that reconnects because the approval was saved."""

import json
import os
import re
import shutil
import unittest

import harness
from harness import Profile

PORTAL_SCRIPT = harness.REPO / "tests" / "support" / "fake_portal.py"
# Debian's interpreter has python3-gi; the one running these tests may not.
PYTHON = "/usr/bin/python3"

ENABLE = "Enable your system shortcut in device setup."
WAITING = "Waiting for system shortcut approval…"
ENDED = "The system shortcut session ended. Save your shortcut to reconnect."
NOTHING_APPROVED = "No system shortcut was approved. Use the recording button or enable a shortcut in device setup."
NO_PORTAL = "Your desktop does not provide global shortcuts. Use the recording button, or an X11 session."
TRIGGER = "Ctrl + Alt + Space (stand-in)"


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class WaylandProfile(Profile):
    """A profile whose app believes it runs on a Wayland session (the windows still
    use the test display through GDK_BACKEND=x11)."""

    def env(self, **overrides):
        overrides.setdefault("XDG_SESSION_TYPE", "wayland")
        return super().env(**overrides)


class StandInPortal:
    def __init__(self):
        self.process = harness.Process([PYTHON, str(PORTAL_SCRIPT)], dict(os.environ), "stand-in portal")
        harness.wait_until(lambda: "ready" in self.process.stdout, 20, "the stand-in portal owning its name",
                           detail=self.process.describe)

    def control(self, method: str, *args: str) -> str:
        out = harness.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                           "--object-path", "/com/talvira/test/portal",
                           "--method", f"com.talvira.test.PortalControl.{method}", *args])
        if out.returncode != 0:
            raise AssertionError(f"portal control {method}: {out.stderr.strip()}")
        return out.stdout

    def calls(self, method: str) -> int:
        return self.control("Calls").count(f'"method": "{method}"')

    def sessions(self) -> list[str]:
        return re.findall(r"/org/freedesktop/portal/desktop/session/[A-Za-z0-9_/]+", self.control("Sessions"))

    def stop(self):
        self.process.stop()


class PortalShortcutTest(unittest.TestCase):
    def setUp(self):
        self.profile = WaylandProfile()
        self.addCleanup(self.profile.cleanup)
        self.portal = StandInPortal()
        self.addCleanup(lambda: self.portal.stop())

    def start_app(self):
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        app = harness.AutomatedApp(self.profile)
        self.addCleanup(app.stop)
        app.window_handle(overlay=False)
        app.session.wait_for_bridge()
        return app

    def shortcut(self, app) -> dict:
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot["shortcut"]

    def wait_shortcut(self, app, available: bool, description: str, timeout: float = 20.0) -> dict:
        seen = {}

        def reached():
            nonlocal seen
            seen = self.shortcut(app)
            return seen.get("available") is available and seen.get("description") == description

        harness.wait_until(reached, timeout, f"the shortcut state {available} {description!r}",
                           interval=0.2, detail=lambda: f"last seen: {seen}")
        return seen

    def enable(self, app):
        kind, answer = app.session.invoke("request_shortcut_permission")
        self.assertEqual((kind, answer), ("ok", None))

    def test_every_shortcut_state_of_a_wayland_session(self):
        self.portal.control("SetTrigger", TRIGGER)
        self.portal.control("SetBindMode", "hold")
        app = self.start_app()
        # The start-up check finds the portal's GlobalShortcuts, so the card offers its approval.
        state = harness.wait_until(lambda: (lambda s: s if "desktop" in s else None)(self.shortcut(app)), 20,
                                   "the start-up check of the portal")
        self.assertEqual(state, {"available": False, "description": ENABLE, "desktop": "portal"})
        self.assertEqual(self.portal.sessions(), [], "nothing is requested before the user enables it")

        # The desktop's approval dialog is open until the stand-in answers.
        self.enable(app)
        state = self.wait_shortcut(app, False, WAITING)
        self.assertIs(state["wayland"], True)
        harness.wait_until(lambda: self.portal.calls("BindShortcuts") == 1, 20, "the approval request at the portal")
        self.portal.control("AnswerHeld", "approve")
        self.wait_shortcut(app, True, TRIGGER)
        saved = json.loads((self.profile.config_dir / "preferences.json").read_text())
        self.assertIs(saved["wayland_shortcut_enabled"], True)

        # The desktop ends the session.
        (session,) = self.portal.sessions()
        self.portal.control("CloseSession", session)
        self.wait_shortcut(app, False, ENDED)

        # The user enables it again and approves nothing.
        self.portal.control("SetBindMode", "empty")
        self.enable(app)
        self.wait_shortcut(app, False, NOTHING_APPROVED)
        self.assertEqual(self.portal.sessions(), [], "the unapproved session stayed open")

        # The portal is gone.
        self.portal.control("Vanish")
        self.enable(app)
        self.wait_shortcut(app, False, NO_PORTAL)

    def test_the_portal_press_starts_a_dictation(self):
        """Needs the dictation controller: the press reaches start_dictation, which leaves
        "idle" at once (without an account the dictation then ends in "error")."""
        app = self.start_app()
        self.enable(app)
        self.wait_shortcut(app, True, "Bound to CTRL+ALT+space")
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(snapshot["dictation"], {"phase": "idle"})
        (session,) = self.portal.sessions()
        self.portal.control("Activate", session, "dictate")
        seen = {}

        def started():
            nonlocal seen
            seen = app.session.invoke("get_state")[1]["dictation"]
            return seen.get("phase") not in (None, "idle")

        harness.wait_until(started, 20, "a dictation started by the portal press", interval=0.2,
                           detail=lambda: f"last seen: {seen}")
        self.portal.control("Deactivate", session, "dictate")

    def test_a_restart_reconnects_after_an_approval(self):
        self.portal.control("SetTrigger", TRIGGER)
        app = self.start_app()
        self.enable(app)
        self.wait_shortcut(app, True, TRIGGER)
        app.stop()
        # The next start uses the same profile; only the driver's folder must be new.
        shutil.rmtree(self.profile.root / "automation")

        app = self.start_app()
        self.wait_shortcut(app, True, TRIGGER)
        self.assertEqual(len(self.portal.sessions()), 1)


if __name__ == "__main__":
    unittest.main()
