"""A complete browser sign-in of the real app: the desktop's URL opener hands the
authorization address to a registered https handler (tests/e2e/fetch_url.sh, which
fetches it like a browser), the app takes the callback, stores the credential in the
test environment's Secret Service and shows the allowance; a restart stays connected,
sign-out removes everything, and no token is left in any file."""

import os
import shutil
import socket
import subprocess
import unittest
from pathlib import Path

import harness
from harness import Profile

SERVICE_PORT = 47913  # the dev build's fixed service address


def setUpModule():
    harness.require_test_env()
    harness.require_app()


def local_service_path() -> Path:
    path = Path(os.environ.get("TALVIRA_LOCAL_SERVICE", harness.REPO / "build" / "bin" / "talvira-local-service"))
    return path if path.is_absolute() else harness.REPO / path


def secret_tool_lookup(account: str = "account") -> str | None:
    out = subprocess.run(
        ["secret-tool", "lookup", "service", "com.talvira.desktop", "username", account],
        capture_output=True, text=True, timeout=20,
    )
    return out.stdout if out.returncode == 0 and out.stdout else None


def files_containing(roots, needles: list[bytes]) -> list[str]:
    found = []
    for root in roots:
        for dirpath, _dirs, files in os.walk(root):
            for name in files:
                path = os.path.join(dirpath, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    data = Path(path).read_bytes()
                except OSError:
                    continue
                if any(n in data for n in needles):
                    found.append(path)
    return found


class SignInTest(unittest.TestCase):
    SERVICE_ENGINE = "scripted"  # transcripts that name the exact audio received

    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        subprocess.run(["secret-tool", "clear", "service", "com.talvira.desktop"], timeout=20)
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", SERVICE_PORT)) == 0:
                self.fail(f"port {SERVICE_PORT} is already in use; the sign-in needs the local service there")
        self.service = harness.Process([str(local_service_path()), "--engine", self.SERVICE_ENGINE, "--port", str(SERVICE_PORT)], dict(os.environ), "local service")
        self.addCleanup(self.service.stop)
        harness.wait_until(lambda: "listening" in self.service.stdout, 10, "the local service listening",
                           detail=self.service.describe)
        self.page = self.profile.root / "browser-page.html"
        self.register_browser()

    def register_browser(self):
        """The desktop entry for https links in this profile's own XDG folders."""
        ca = Path(os.environ.get("TALVIRA_BUILD_DIR", harness.REPO / "build")) / "bin" / "local-service-ca.pem"
        self.assertTrue(ca.is_file(), f"{ca} is missing (built with talvira-local-service)")
        self.register_browser_entry("talvira-test-browser", ca, ("https",))

    def register_browser_entry(self, name: str, ca: Path, schemes: tuple[str, ...]):
        self.profile.register_browser(name, ca, self.page, schemes)

    def start_app(self):
        app = harness.AutomatedApp(self.profile)
        self.addCleanup(app.stop)
        app.window_handle(overlay=False)
        app.session.wait_for_bridge()
        return app

    def account(self, app):
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot["account"]

    def sign_in(self, app):
        """Starts the browser sign-in and returns the account once connected on the free plan."""
        self.assertEqual(app.session.invoke("start_login"), ("ok", None))
        account = harness.wait_until(
            lambda: (lambda a: a if a["connected"] and not a["connecting"] else None)(self.account(app)),
            60, "the account connected",
            detail=lambda: f"{self.account(app)}\nservice: {self.service.describe()}",
        )
        self.assertIsNone(account["error"])
        self.assertEqual(account["quota"]["plan"], "free")
        return account

    def test_connect_restart_and_sign_out(self):
        app = self.start_app()
        self.assertIs(self.account(app)["connected"], False)
        account = self.sign_in(app)
        self.assertEqual(account["quota"]["dictation_remaining_seconds"], 1500)
        self.assertIn("You're connected.", self.page.read_text())
        stored = secret_tool_lookup()
        self.assertIsNotNone(stored, "the credential is in the Secret Service")
        self.assertTrue(stored.startswith('{"client_id":"'))

        # A restart restores the sign-in from the store.
        app.stop()
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the first instance gone")
        shutil.rmtree(self.profile.root / "automation")  # the driver's folder of the first run
        app = self.start_app()
        account = harness.wait_until(
            lambda: (lambda a: a if a["connected"] and a["quota"] else None)(self.account(app)),
            40, "the account restored with its allowance",
        )
        self.assertIsNone(account["error"])
        rotated = secret_tool_lookup()
        self.assertIsNotNone(rotated)
        self.assertNotEqual(rotated, stored, "the restore's refresh rotated the stored token")

        # Nothing about the sign-in reached a file: not the profile, not the test
        # environment's home and runtime folders (the keyring's own file is encrypted).
        import json as jsonlib
        needles = [jsonlib.loads(s)["refresh_token"].encode() for s in (stored, rotated)]
        roots = [self.profile.root, os.environ["HOME"], os.environ.get("XDG_RUNTIME_DIR", "/nonexistent")]
        self.assertEqual(files_containing(roots, needles), [])

        self.assertEqual(app.session.invoke("sign_out"), ("ok", None))
        self.assertIsNone(secret_tool_lookup())
        account = self.account(app)
        self.assertEqual(account, {"connected": False, "connecting": False, "error": None, "quota": None})


class LocalSignInTest(SignInTest):
    """The same sign-in with "This computer" chosen: the browser is sent to the local
    service's sign-in page over plain HTTP (the browser here trusts no certificate at all,
    for https links too, so any TLS on its way would fail), and the credential lands in the
    local service's own item while the hosted service's one stays as it was."""

    test_connect_restart_and_sign_out = None

    def register_browser(self):
        self.register_browser_entry("talvira-test-plain-browser", Path("/dev/null"), ("http", "https"))

    def test_this_computer_signs_in_through_a_plain_http_page(self):
        hosted = '{"client_id":"client-hosted","refresh_token":"refresh-kept"}'
        subprocess.run(["secret-tool", "store", "--label=Talvira", "service", "com.talvira.desktop",
                        "username", "account"], input=hosted, text=True, timeout=20, check=True)
        app = self.start_app()
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        self.assertEqual(app.session.invoke("get_local_service"), ("ok", {"available": True}))
        settings = dict(snapshot["settings"], service="local")
        self.assertEqual(app.session.invoke("save_settings", {"settings": settings}), ("ok", settings))
        # Nothing is stored for this computer yet: signed out of the hosted sign-in.
        harness.wait_until(lambda: not self.account(app)["connected"], 30, "the hosted sign-in left",
                           detail=lambda: str(self.account(app)))

        account = self.sign_in(app)
        self.assertIn("You're connected.", self.page.read_text())
        local = secret_tool_lookup("local-service")
        self.assertIsNotNone(local, "the credential is in the local service's own item")
        self.assertTrue(local.startswith('{"client_id":"client-'))
        self.assertEqual(secret_tool_lookup(), hosted, "the hosted service's item is left alone")


if __name__ == "__main__":
    unittest.main()
