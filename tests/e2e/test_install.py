"""The Debian packages on this machine: built from the release build by `make package`,
installed with dpkg, checked as a desktop and a software centre see them, the app started
from the Exec line of its menu entry under the test display, the local dictation service
started as a user starts it (its own certificate made on the first start), and both removed
without leaving a file.

It runs as its own ctest entry (`install`), as root (or with password-less sudo), inside
scripts/test-env. Whatever step fails, the machine is left as it was found: the app is
stopped and the package removed again.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
import test_desktop_x11
import test_speech
from harness import APP_ID, MAIN_TITLE, OVERLAY_TITLE, Profile
from test_tray import SCRIPT as SNI_SCRIPT, WATCHER, gi_python

PACKAGE = "talvira-desktop"
SERVICE_PACKAGE = "talvira-local-service"
SERVICE_UNIT = Path("/usr/lib/systemd/user/talvira-local-service.service")
BUILD_DIR = harness.REPO / "build-release"
ENTRY = Path("/usr/share/applications") / f"{APP_ID}.desktop"
METAINFO = Path("/usr/share/metainfo") / f"{APP_ID}.metainfo.xml"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
# The installed app reaches the service on this computer at fixed addresses, which the
# end-to-end suites' local service uses too: like them, this test runs under their lock
# (scripts/sanitizer-tests).
LOCAL_PORTS = (47913, 47914)

# Text that only the tests' scripting of the local service (local_service/scripting/) puts in a
# program, which survives stripping: the names of the switches the dev program reads from the
# environment, and the names of its types that run-time type information spells out.
SCRIPTING_MARKERS = (b"TALVIRA_LOCAL_SERVICE_TEST_RESULT_DELAY_MS", b"TALVIRA_LOCAL_SERVICE_BENCH_NO_PARTIALS",
                     b"DictationScript", b"DictationRecord", b"local_service8AccountsE")

# The release build from scratch takes a long while on two busy cores.
BUILD_DEADLINE = 3000.0
DPKG_LOCK_DEADLINE = 300.0

ROOT: list[str] = []

MENU_LOOKUP = """
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk
app = Gio.DesktopAppInfo.new(sys.argv[1])
icon = app.get_icon().to_string()
print(app.get_name(), app.should_show(), icon, Gtk.IconTheme.get_default().has_icon(icon), sep="|")
"""


def setUpModule():
    if not os.environ.get("TALVIRA_INSTALL_TEST"):
        raise unittest.SkipTest("installs a package on this machine: runs as the `install` ctest entry")
    harness.require_test_env()
    if os.geteuid() != 0:
        if subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("installing the package needs root or password-less sudo")
        ROOT[:] = ["sudo", "-n"]


def installed_version(package: str = PACKAGE) -> str | None:
    out = harness.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}|${Version}", package])
    if out.returncode != 0:
        return None
    status, _, version = out.stdout.partition("|")
    return version if status.strip() not in ("un", "pn") else None


def as_root(cmd: list[str], timeout: float = DPKG_LOCK_DEADLINE) -> subprocess.CompletedProcess:
    """Runs a package command as root, waiting while another dpkg run holds the lock."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    end = time.monotonic() + timeout
    while True:
        out = subprocess.run([*ROOT, *cmd], capture_output=True, text=True, env=env, timeout=timeout)
        locked = out.returncode != 0 and re.search(r"lock|locked", out.stderr)
        if not locked or time.monotonic() >= end:
            return out
        time.sleep(2)


def remove_package(*packages: str) -> subprocess.CompletedProcess:
    return as_root(["apt-get", "-o", f"DPkg::Lock::Timeout={int(DPKG_LOCK_DEADLINE)}", "remove", "-y", "-q",
                    *(packages or (PACKAGE,))])


def package_paths(deb: Path) -> tuple[list[Path], list[Path]]:
    """The package's files (and links) and its folders, as installed."""
    listing = harness.run(["dpkg-deb", "--contents", str(deb)]).stdout
    files, folders = [], []
    for line in listing.splitlines():
        mode, name = line.split()[0], line.split(None, 5)[5].split(" -> ")[0]
        path = Path("/") / name.removeprefix("./")
        if path == Path("/"):
            continue
        (folders if mode.startswith("d") else files).append(path)
    return files, folders


def installed_services() -> list[int]:
    """The processes of the installed local service (whoever started them)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if argv0 == f"/usr/bin/{SERVICE_PACKAGE}".encode():
            found.append(int(entry.name))
    return found


def stop_installed_services() -> None:
    for pid in installed_services():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    harness.wait_until(lambda: not installed_services(), 20, "the installed service ended")


def scripting_in(program: Path) -> list[str]:
    """The marks of the tests' scripting of the local service that `program` holds."""
    content = program.read_bytes()
    return [marker.decode() for marker in SCRIPTING_MARKERS if marker in content]


def png_size(path: Path) -> tuple[int, int]:
    head = path.read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def exec_argv(entry: Path) -> list[str]:
    """The Exec line of a desktop entry as the desktop runs it (no field codes here)."""
    for line in entry.read_text().splitlines():
        if line.startswith("Exec="):
            value = line[len("Exec="):]
            # The key is a string value (backslash escapes), then an Exec command line.
            value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m[1], m[1]), value)
            if re.search(r"%[^%]", value):
                raise AssertionError(f"unexpected field code in {line!r}")
            return [arg.replace("%%", "%") for arg in shlex.split(value)]
    raise AssertionError(f"no Exec line in {entry}")


def entry_value(entry: Path, key: str) -> str | None:
    for line in entry.read_text().splitlines():
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    return None


class PackageTest(unittest.TestCase):
    deb: Path
    service_deb: Path

    @classmethod
    def setUpClass(cls):
        out = subprocess.run(["make", "-C", str(harness.REPO), "package"], capture_output=True, text=True,
                             timeout=BUILD_DEADLINE)
        if out.returncode != 0:
            raise AssertionError(f"make package failed:\n{out.stdout[-6000:]}\n{out.stderr[-6000:]}")
        for attribute, name in (("deb", PACKAGE), ("service_deb", SERVICE_PACKAGE)):
            debs = sorted((BUILD_DIR / "package").glob(f"{name}_*.deb"), key=lambda p: p.stat().st_mtime)
            if not debs:
                raise AssertionError(f"make package made no {name} .deb in {BUILD_DIR / 'package'}:\n"
                                     f"{out.stdout[-3000:]}")
            setattr(cls, attribute, debs[-1])

    def field(self, name: str, deb: Path | None = None) -> str:
        return harness.run(["dpkg-deb", "--field", str(deb or self.deb), name]).stdout.strip()

    def test_lintian_finds_no_errors(self):
        for deb in (self.deb, self.service_deb):
            out = harness.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", str(deb)], timeout=600)
            self.assertEqual(out.returncode, 0, f"lintian {deb.name}:\n{out.stdout}\n{out.stderr}")

    def test_the_service_package_names_its_libraries_and_the_english_model(self):
        depends = self.field("Depends", self.service_deb)
        for library in ("libpocketsphinx3", "libsphinxbase3", "libssl3", "libcurl4"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [^)]+\)", depends)
        self.assertRegex(depends, r"(^|, )pocketsphinx-en-us(,|$)", depends)
        self.assertEqual(self.field("Package", self.service_deb), SERVICE_PACKAGE)
        self.assertEqual(self.field("Version", self.service_deb), self.field("Version"))
        # Neither package needs the other.
        self.assertNotIn(PACKAGE, depends)
        self.assertNotIn(SERVICE_PACKAGE, self.field("Depends"))
        # The unit is shipped, never enabled by a maintainer script.
        files, _ = package_paths(self.service_deb)
        self.assertIn(SERVICE_UNIT, files)
        scripts = harness.run(["dpkg-deb", "--ctrl-tarfile", str(self.service_deb)]).stdout
        self.assertNotIn("postinst", scripts)

    def test_dependencies_come_from_the_linked_libraries(self):
        depends = self.field("Depends")
        # Computed by dpkg-shlibdeps from the program's libraries, with versions.
        for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libasound2", "libcurl4"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [^)]+\)", depends)
        # Loaded at run time, so named by hand.
        self.assertIn("libayatana-appindicator3-1 | libappindicator3-1", depends)
        self.assertEqual(self.field("Package"), PACKAGE)

    def test_any_prefix_and_destdir_are_respected(self):
        stage = Path(tempfile.mkdtemp(prefix="talvira-destdir-"))
        self.addCleanup(shutil.rmtree, stage, True)
        prefix = "/opt/Talvira Desktop"
        out = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, DESTDIR=str(stage)))
        self.assertEqual(out.returncode, 0, out.stderr)
        root = stage / prefix.lstrip("/")
        outside = [str(p) for p in stage.rglob("*") if p.is_file() and root not in p.parents]
        self.assertEqual(outside, [], "installed outside DESTDIR/prefix")
        installed = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()]
        self.assertIn(f"bin/{PACKAGE}", installed)
        self.assertIn("share/man/man1/talvira-desktop.1.gz", installed)
        entry = root / "share/applications" / f"{APP_ID}.desktop"
        self.assertEqual(exec_argv(entry), [f"{prefix}/bin/{PACKAGE}"])
        out = harness.run(["desktop-file-validate", str(entry)])
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))
        # Remote control: the sender beside the app, and the bus starting the app by its id
        # (the bus splits Exec like a shell, so the path with a space is quoted).
        self.assertIn(f"bin/{PACKAGE}-remote", installed)
        self.assertEqual(entry_value(entry, "DBusActivatable"), "true")
        service = (root / "share/dbus-1/services" / f"{APP_ID}.service").read_text()
        self.assertIn(f"Name={APP_ID}\n", service)
        self.assertIn(f"Exec='{prefix}/bin/{PACKAGE}' --gapplication-service\n", service)

    def test_installs_validates_starts_from_the_menu_and_removes_cleanly(self):
        self.assertIsNone(installed_version(), f"{PACKAGE} is already installed here; this test would replace it")
        self.assertIsNone(installed_version(SERVICE_PACKAGE),
                          f"{SERVICE_PACKAGE} is already installed here; this test would replace it")
        files, folders = [], []
        for deb in (self.deb, self.service_deb):
            deb_files, deb_folders = package_paths(deb)
            files += deb_files
            folders += deb_folders
        already = [str(p) for p in files if p.exists() or p.is_symlink()]
        self.assertEqual(already, [], "files of the packages exist before they are installed")
        new_folders = [p for p in folders if not p.exists()]

        self.addCleanup(self.leave_machine_as_found)
        out = as_root(["dpkg", "--install", str(self.deb), str(self.service_deb)])
        self.assertEqual(out.returncode, 0, f"dpkg --install:\n{out.stdout}\n{out.stderr}")
        self.assertEqual(installed_version(), self.field("Version"))
        self.assertEqual(installed_version(SERVICE_PACKAGE), self.field("Version", self.service_deb))

        with self.subTest("the installed files"):
            self.check_installed_files()
        with self.subTest("started from the menu entry"):
            self.check_start_from_the_menu_entry()
        with self.subTest("the version from PATH"):
            self.assertEqual(shutil.which(PACKAGE), f"/usr/bin/{PACKAGE}")
            out = harness.run([PACKAGE, "--version"])
            self.assertEqual((out.returncode, out.stdout, out.stderr),
                             (0, f"Talvira {self.field('Version').split('-')[0]}\n", ""))
        with self.subTest("the local service as a user starts it"):
            user_folder = self.check_installed_service()
        with self.subTest("offline dictation with the installed packages"):
            self.check_offline_dictation()

        out = remove_package(PACKAGE, SERVICE_PACKAGE)
        self.assertEqual(out.returncode, 0, f"apt-get remove:\n{out.stdout}\n{out.stderr}")
        self.assertIsNone(installed_version(), "the package is still known to dpkg after removal")
        self.assertIsNone(installed_version(SERVICE_PACKAGE), "the service is still known to dpkg after removal")
        left = [str(p) for p in files if p.exists() or p.is_symlink()]
        left += [str(p) for p in new_folders if p.exists()]
        self.assertEqual(left, [], "left behind after apt-get remove")
        # The certificate the service made is the user's, not the package's.
        self.assertTrue((user_folder / "ca.pem").is_file())

    def check_installed_service(self) -> Path:
        """Started without certificate options, as the unit starts it: it makes its own CA
        in the user's data folder and serves the API over TLS that this CA vouches for; the
        browser's sign-in page, which only --browser-sign-in opens, stays closed. Returns the
        user's certificate folder."""
        self.assertTrue(SERVICE_UNIT.is_file(), SERVICE_UNIT)
        unit = SERVICE_UNIT.read_text()
        self.assertIn("ExecStart=/usr/bin/talvira-local-service\n", unit)
        self.assertFalse(Path("/etc/systemd/user/default.target.wants/talvira-local-service.service").exists(),
                         "the unit is enabled without the user asking")
        page = Path("/usr/share/man/man1/talvira-local-service.1.gz")
        self.assertTrue(page.is_file(), page)
        # No key travels in the package: the service makes its own for each user.
        self.assertNotIn(b"PRIVATE KEY-----", Path(f"/usr/bin/{SERVICE_PACKAGE}").read_bytes())
        # Nor the tests' scripting of its answers: the release build links none of it.
        self.assertEqual(scripting_in(Path(f"/usr/bin/{SERVICE_PACKAGE}")), [])

        profile = Profile()
        self.addCleanup(profile.cleanup)
        env = profile.env()
        data_home = profile.root / "data"
        env["XDG_DATA_HOME"] = str(data_home)
        port, page_port = harness.free_port(), harness.free_port()
        service = harness.Process([f"/usr/bin/{SERVICE_PACKAGE}", "--port", str(port), "--page-port", str(page_port)],
                                  env, "installed local service")
        self.addCleanup(service.stop)
        harness.wait_until(lambda: "listening" in service.stdout, 60, "the installed service listening",
                           detail=service.describe)
        folder = data_home / "talvira-local-service"
        self.assertEqual(folder.stat().st_mode & 0o777, 0o700)
        for key in ("ca.key", "server.key"):
            self.assertEqual((folder / key).stat().st_mode & 0o777, 0o600, key)
        ca = folder / "ca.pem"
        api = harness.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", str(ca),
                           f"https://localhost:{port}/desktop/quota"], timeout=30)
        self.assertEqual((api.returncode, api.stdout), (0, "401"), api.stderr)
        # Nothing for anyone without the secret in its folder (0600, made on the first start),
        # and no page for a browser: curl's 7 is a refused connection.
        self.assertEqual((folder / "pairing-secret").stat().st_mode & 0o777, 0o600)
        sign_in = harness.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               f"http://127.0.0.1:{page_port}/desktop/oauth/authorize"], timeout=30)
        self.assertEqual((sign_in.returncode, sign_in.stdout), (7, "000"), sign_in.stderr)
        service.stop()
        return folder

    def check_offline_dictation(self):
        """As a new user with the two packages and no network: "This computer" chosen, the
        app starts the service and is connected with no browser and no key pressed (the
        profile's browser would keep any page it were sent to), then the held shortcut while
        a LibriVox recording plays into the microphone types the words into xterm. Nothing of
        the test's making serves anything."""
        for port in LOCAL_PORTS:
            with socket.socket() as probe:
                self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0, f"port {port} is in use")
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "no other instance on the session bus")
        test_desktop_x11.answer_microphone_at_once()
        self.addCleanup(test_desktop_x11.tearDownModule)
        forget = ["secret-tool", "clear", "service", APP_ID, "username", "local-service"]
        subprocess.run(forget, timeout=20)
        self.addCleanup(subprocess.run, forget, timeout=20)
        self.addCleanup(stop_installed_services)

        profile = Profile()
        self.addCleanup(profile.cleanup)
        profile.config_dir.mkdir(parents=True)
        (profile.config_dir / "preferences.json").write_text('{"service": "local"}')
        page = profile.root / "browser-page.html"
        profile.register_browser("talvira-test-plain-browser", Path("/dev/null"), page, ("http", "https"))
        app = harness.Process(exec_argv(ENTRY), profile.env(), "installed app")
        self.addCleanup(app.stop)
        window = harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE, app.pid), harness.START_DEADLINE,
                                    "the main window of the installed program", detail=app.describe)

        def stored_credential():
            return subprocess.run(["secret-tool", "lookup", "service", APP_ID, "username", "local-service"],
                                  capture_output=True, text=True, timeout=20).stdout or None
        harness.wait_until(stored_credential, 60, "this computer connected", detail=app.describe)
        self.assertTrue(installed_services(), "the app started the installed service")
        self.assertFalse(page.exists(), "no browser was opened")
        stored = subprocess.run(["secret-tool", "lookup", "service", APP_ID, "username", "local-service"],
                                capture_output=True, text=True, timeout=20).stdout
        self.assertTrue(stored.startswith('{"client_id":"'), "the credential is in the local service's item")

        harness.close_window(window)
        terminal = test_desktop_x11.Terminal("talvira-install-speech")
        self.addCleanup(terminal.close)
        harness.run(["xdotool", "keydown", "ctrl+alt+space"])
        self.addCleanup(harness.run, ["xdotool", "keyup", "ctrl+alt+space"])
        harness.wait_until(lambda: harness.viewable_window(OVERLAY_TITLE, app.pid), 20, "the overlay shown",
                           detail=lambda: f"{app.describe()}\n{harness.window_summary()}")
        recording = test_speech.LIBRIVOX / f"{test_speech.RECORDING}.wav"
        subprocess.run(["paplay", str(recording)], timeout=60, check=True)
        time.sleep(0.5)  # the tail reaches the app
        harness.run(["xdotool", "keyup", "ctrl+alt+space"])
        harness.wait_until(lambda: terminal.typed().decode() or None, 60, "the words typed", detail=app.describe)
        # The overlay hides itself 3 s after a delivered result: all is typed by then.
        harness.wait_until(lambda: harness.viewable_window(OVERLAY_TITLE, app.pid) is None, 60,
                           "the overlay hidden after the delivery", detail=harness.window_summary)
        typed = terminal.typed().decode()
        reference = test_speech.reference_words()
        self.assertGreaterEqual(test_speech.shared_fraction(reference, typed), 0.6,
                                f"typed {typed!r}\nreference {' '.join(reference)!r}")
        app.stop()

    def check_installed_files(self):
        out = harness.run(["desktop-file-validate", str(ENTRY)])
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""), "desktop-file-validate")
        out = harness.run(["appstreamcli", "validate", "--no-net", str(METAINFO)], timeout=60)
        self.assertEqual(out.returncode, 0, f"appstreamcli validate:\n{out.stdout}{out.stderr}")
        metainfo = METAINFO.read_text()
        self.assertIn(f'<release version="{self.field("Version").split("-")[0]}"', metainfo)
        # The screenshots it shows are the ones kept with the sources.
        images = re.findall(r"<image>[^<]*/([^/<]+)</image>", metainfo)
        self.assertEqual(sorted(images), ["main-window.png", "overlay.png"])
        for image in images:
            self.assertTrue((harness.REPO / "docs/screenshots" / image).is_file(), image)

        # What an application menu finds: the entry by its id, shown, with a themed icon.
        menu = harness.run([gi_python(), "-c", MENU_LOOKUP, f"{APP_ID}.desktop"], timeout=30)
        self.assertEqual(menu.stdout.split("|"), ["Talvira", "True", APP_ID, "True\n"], menu.stderr)

        icon = entry_value(ENTRY, "Icon")
        self.assertEqual(icon, APP_ID)
        hicolor = Path("/usr/share/icons/hicolor")
        self.assertTrue((hicolor / "scalable/apps" / f"{icon}.svg").is_file())
        for size in ICON_SIZES:
            self.assertEqual(png_size(hicolor / f"{size}x{size}/apps/{icon}.png"), (size, size))

        page = Path("/usr/share/man/man1") / f"{PACKAGE}.1.gz"
        self.assertTrue(page.is_file(), page)
        if shutil.which("man"):
            text = harness.run(["man", "-P", "cat", "-l", str(page)], timeout=30).stdout
            for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT"):
                self.assertRegex(text, rf"(?m)^{section}$")
            self.assertIn("preferences.json", text)
            self.assertIn("pending-result.json", text)

    def check_start_from_the_menu_entry(self):
        argv = exec_argv(ENTRY)
        self.assertEqual(argv, [f"/usr/bin/{PACKAGE}"])
        python = gi_python()
        harness.wait_until(lambda: not harness.bus_name_owned(), 10, "no other instance on the session bus")
        harness.wait_until(lambda: not harness.bus_name_owned(WATCHER), 10, "no other tray watcher")
        watcher = harness.Process([python, SNI_SCRIPT, "watch"], os.environ.copy(), "tray watcher")
        self.addCleanup(watcher.stop)
        harness.wait_until(lambda: harness.bus_name_owned(WATCHER), 10, "the tray watcher on the bus",
                           detail=watcher.describe)

        profile = Profile()
        self.addCleanup(profile.cleanup)
        app = harness.Process(argv, profile.env(), "installed app")
        self.addCleanup(app.stop)
        window = harness.wait_until(lambda: harness.viewable_window(MAIN_TITLE, app.pid), harness.START_DEADLINE,
                                    "the main window of the installed program",
                                    detail=lambda: f"{app.describe()}\n{harness.window_summary()}")

        # The desktop ties the window to the menu entry by its class.
        wm_class = harness.run(["xprop", "-id", str(window), "WM_CLASS"]).stdout
        self.assertIn(f'"{entry_value(ENTRY, "StartupWMClass")}"', wm_class)

        # The tray names the installed icon instead of writing out its own copy.
        registered = harness.wait_until(
            lambda: [json.loads(line) for line in watcher.stdout.splitlines() if '"service"' in line],
            harness.START_DEADLINE, "the tray item registering", detail=app.describe)
        item = registered[0]
        out = harness.run([python, SNI_SCRIPT, "item", item["service"], item["path"]], timeout=15)
        self.assertEqual(out.returncode, 0, out.stderr)
        info = json.loads(out.stdout)
        self.assertEqual((info["IconName"], info.get("IconThemePath", "")), (APP_ID, ""))
        app.stop()

    def leave_machine_as_found(self):
        for package in (PACKAGE, SERVICE_PACKAGE):
            if installed_version(package) is not None:
                remove_package(package)
                as_root(["dpkg", "--purge", package])


if __name__ == "__main__":
    unittest.main()
