"""A complete browser sign-in of the real app: the desktop's URL opener hands the
authorization address to a registered https handler (tests/e2e/fetch_url.sh, which
fetches it like a browser), the app takes the callback, stores the credential in the
test environment's Secret Service and shows the allowance; a restart stays connected,
sign-out removes everything, and no token is left in any file."""

import os
import shutil
import signal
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
    BROWSER_SIGN_IN = True  # the service stands in for the hosted one, browser sign-in and all

    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        subprocess.run(["secret-tool", "clear", "service", "com.talvira.desktop"], timeout=20)
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", SERVICE_PORT)) == 0:
                self.fail(f"port {SERVICE_PORT} is already in use; the sign-in needs the local service there")
        self.start_service()
        self.page = self.profile.root / "browser-page.html"
        self.register_browser()

    def start_service(self):
        """The dev build's service on its fixed port. As the stand-in for the hosted service
        it serves the browser sign-in, which it does only when asked for; as this computer's
        own it shares the app's data folder (its pairing secret is read there)."""
        args = [str(local_service_path()), "--engine", self.SERVICE_ENGINE, "--port", str(SERVICE_PORT)]
        env = dict(os.environ)
        if self.BROWSER_SIGN_IN:
            args.append("--browser-sign-in")
        else:
            env = self.profile.env()
        self.service = harness.Process(args, env, "local service")
        self.addCleanup(self.service.stop)
        harness.wait_until(lambda: "listening" in self.service.stdout, 10, "the local service listening",
                           detail=self.service.describe)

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
        # The app's own settings for its web engine stay out of the user's browser.
        browser_env = {line.partition("=")[0] for line in Path(f"{self.page}.env").read_text().splitlines()}
        self.assertIn("PATH", browser_env)
        for name in ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"):
            self.assertNotIn(name, browser_env, "the browser inherited the app's engine setting")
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
    """"This computer" chosen: connected at once, with no browser (the profile's browser
    would keep any page it was sent to), by the secret in the service's own folder; the
    credential lands in the local service's own item while the hosted service's one stays as
    it was, and a service killed and started again still knows the sign-in."""

    test_connect_restart_and_sign_out = None
    BROWSER_SIGN_IN = False

    def register_browser(self):
        self.register_browser_entry("talvira-test-plain-browser", Path("/dev/null"), ("http", "https"))

    def wait_connected(self, app):
        return harness.wait_until(
            lambda: (lambda a: a if a["connected"] and not a["connecting"] and a["quota"] else None)(self.account(app)),
            30, "this computer connected", detail=lambda: f"{self.account(app)}\nservice: {self.service.describe()}")

    def test_this_computer_connects_without_a_browser_and_survives_a_restart(self):
        hosted = '{"client_id":"client-hosted","refresh_token":"refresh-kept"}'
        subprocess.run(["secret-tool", "store", "--label=Talvira", "service", "com.talvira.desktop",
                        "username", "account"], input=hosted, text=True, timeout=20, check=True)
        app = self.start_app()
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        self.assertEqual(app.session.invoke("get_local_service"), ("ok", {"available": True}))
        settings = dict(snapshot["settings"], service="local")
        self.assertEqual(app.session.invoke("save_settings", {"settings": settings}), ("ok", settings))

        # Connected by choosing it: no browser, no plan or allowance of this computer's.
        account = self.wait_connected(app)
        self.assertIsNone(account["error"])
        self.assertEqual(account["quota"], {"dictation_available": True})
        self.assertFalse(self.page.exists(), "no browser was opened")
        local = secret_tool_lookup("local-service")
        self.assertIsNotNone(local, "the credential is in the local service's own item")
        self.assertTrue(local.startswith('{"client_id":"client-'))
        self.assertEqual(secret_tool_lookup(), hosted, "the hosted service's item is left alone")
        folder = self.profile.home / ".local/share/talvira-local-service"
        for name in ("pairing-secret", "sign-ins.json"):
            self.assertEqual((folder / name).stat().st_mode & 0o777, 0o600, name)
        self.assertEqual(folder.stat().st_mode & 0o777, 0o700)

        # Killed and started again: the sign-in is still good, no dialog, no browser.
        os.killpg(self.service.pid, signal.SIGKILL)
        self.service.wait_exit()
        self.start_service()
        self.assertEqual(app.session.invoke("refresh_quota"), ("ok", {"dictation_available": True}))
        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: app.session.invoke("get_state")[1]["dictation"]["phase"] == "recording", 20,
                           "the recording phase")
        subprocess.run("espeak-ng --stdout 'This computer keeps its sign-in.' 2>/dev/null | paplay",
                       shell=True, timeout=30, check=True)
        self.assertEqual(app.session.invoke("stop_dictation"), ("ok", None))
        state = harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(app.session.invoke("get_state")[1]["dictation"]),
            60, "the dictation finished")
        self.assertEqual(state["phase"], "success", state)
        self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
        self.assertFalse(self.page.exists(), "no browser was opened")


if __name__ == "__main__":
    unittest.main()
