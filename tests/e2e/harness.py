"""Drives the real talvira-desktop binary inside scripts/test-env.

Every wait here has a deadline and fails with what was seen instead of hanging.
Processes started through this module are stopped by the fixtures that own them,
whatever the test did.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
APP_ID = "com.talvira.desktop"
MAIN_TITLE = "Talvira"
OVERLAY_TITLE = "Talvira recording"
COULD_NOT_START = "Talvira could not start"

# Generous: WebKit's first start on a busy two-core machine takes a while.
START_DEADLINE = 40.0
EXIT_DEADLINE = 20.0


def app_path() -> Path:
    path = Path(os.environ.get("TALVIRA_BIN", REPO / "build" / "bin" / "talvira-desktop"))
    return path if path.is_absolute() else REPO / path


def require_test_env() -> None:
    """Refuses to run on the user's own desktop: the tests start and close windows,
    own bus names and write configuration."""
    if not os.environ.get("TALVIRA_TEST_ENV"):
        raise RuntimeError("run the end-to-end tests through scripts/test-env -- ...")


def remote_path() -> Path:
    """The small sender that desktops run on a key press, installed beside the app."""
    return app_path().with_name("talvira-desktop-remote")


def require_remote() -> Path:
    path = remote_path()
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{path} is not built: this tree has no remote control of the app yet")
    return path


def require_desktop(kind: str) -> None:
    """Skips unless scripts/test-env started this kind of desktop (gnome-shell, kde, ...)."""
    if os.environ.get("TALVIRA_TEST_DESKTOP") != kind:
        raise unittest.SkipTest(f"needs the desktop of scripts/test-env --{kind}")


def gi_python() -> str:
    """An interpreter with python3-gi: Debian's, where the PATH's python3 may be another."""
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and subprocess.run([candidate, "-c", "import gi"], capture_output=True).returncode == 0:
            return candidate
    raise RuntimeError("no python3 with python3-gi (Debian package python3-gi)")


def require_app() -> Path:
    path = app_path()
    if not os.access(path, os.X_OK):
        # A missing binary is a failed build, never a reason to pass.
        raise RuntimeError(f"{path} is not built (set TALVIRA_BIN to use another)")
    return path


class DeadlineExceeded(AssertionError):
    pass


def wait_until(predicate, timeout: float, what: str, interval: float = 0.05, detail=None):
    """Polls predicate until it returns something truthy, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            extra = f"\n{detail()}" if detail else ""
            raise DeadlineExceeded(f"{what}: not within {timeout:g}s{extra}")
        time.sleep(interval)


def holds_for(predicate, duration: float, interval: float = 0.05) -> bool:
    """True when predicate stays truthy for the whole duration (checked every interval)."""
    end = time.monotonic() + duration
    while time.monotonic() < end:
        if not predicate():
            return False
        time.sleep(interval)
    return bool(predicate())


def run(cmd: list[str], timeout: float = 10.0) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


# --- profiles ---------------------------------------------------------------------------


class Profile:
    """A fresh home and configuration folder for one app instance (or several that
    must share one, as in the single-instance tests)."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="talvira-e2e-")
        self.root = Path(self._dir)
        self.home = self.root / "home"
        self.config_home = self.home / ".config"
        for sub in (".config", ".local/share", ".cache", ".local/state"):
            (self.home / sub).mkdir(parents=True)

    @property
    def config_dir(self) -> Path:
        return self.config_home / APP_ID

    def env(self, **overrides) -> dict[str, str]:
        """The environment for the app: test-env's display, bus and audio with this
        profile's folders. An override of None removes the variable."""
        env = dict(os.environ)
        env.update(
            HOME=str(self.home),
            XDG_CONFIG_HOME=str(self.config_home),
            XDG_DATA_HOME=str(self.home / ".local/share"),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            XDG_STATE_HOME=str(self.home / ".local/state"),
        )
        for key, value in overrides.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def share_dconf(self) -> None:
        """GSettings through dconf (scripts/test-env --gnome-shell): one dconf service
        writes the test environment's database, and every reader opens it under its own
        configuration folder, so this profile's must lead to the same one."""
        shared = Path(os.environ["XDG_CONFIG_HOME"]) / "dconf"
        shared.mkdir(parents=True, exist_ok=True)
        (self.config_home / "dconf").symlink_to(shared)

    def register_browser(self, name: str, ca: Path, page: Path, schemes: tuple[str, ...]) -> None:
        """Makes tests/e2e/fetch_url.sh this profile's browser for `schemes`: it fetches the
        address it is given with `ca` as its only trust (/dev/null: none at all), follows the
        redirects and keeps the last page in `page`."""
        applications = self.home / ".local/share/applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / f"{name}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName={name}\nNoDisplay=true\n"
            f"Exec={REPO / 'tests/e2e/fetch_url.sh'} {ca} {page} %u\n"
            f"MimeType={''.join(f'x-scheme-handler/{s};' for s in schemes)}\n"
        )
        defaults = "".join(f"x-scheme-handler/{s}={name}.desktop\n" for s in schemes)
        for folder in (self.config_home, applications):
            (folder / "mimeapps.list").write_text(f"[Default Applications]\n{defaults}")

    def cleanup(self) -> None:
        shutil.rmtree(self._dir, ignore_errors=True)


# --- processes -------------------------------------------------------------------------------


class _Drain(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self._stream = stream
        self._chunks: list[bytes] = []
        self._lock = threading.Lock()

    def run(self):
        for chunk in iter(lambda: self._stream.read1(4096), b""):
            with self._lock:
                self._chunks.append(chunk)

    def text(self) -> str:
        with self._lock:
            return b"".join(self._chunks).decode("utf-8", "replace")


class Process:
    """A child process in its own process group with its output collected."""

    def __init__(self, args: list[str], env: dict[str, str], name: str):
        self.name = name
        self.args = args
        self.popen = subprocess.Popen(
            args,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        self.pid = self.popen.pid
        self._out = _Drain(self.popen.stdout)
        self._err = _Drain(self.popen.stderr)
        self._out.start()
        self._err.start()

    @property
    def stdout(self) -> str:
        return self._out.text()

    @property
    def stderr(self) -> str:
        return self._err.text()

    def running(self) -> bool:
        return self.popen.poll() is None

    def describe(self) -> str:
        state = "running" if self.running() else f"exit status {self.popen.returncode}"
        return (
            f"{self.name} ({' '.join(self.args)}): {state}\n"
            f"--- stdout\n{self.stdout[-4000:]}\n--- stderr\n{self.stderr[-4000:]}"
        )

    def wait_exit(self, timeout: float = EXIT_DEADLINE) -> int:
        try:
            status = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise DeadlineExceeded(f"{self.name} did not exit within {timeout:g}s\n{self.describe()}")
        self._out.join(2)
        self._err.join(2)
        return status

    def stop(self) -> None:
        """Ends the process and whatever it started in its group (web processes)."""
        for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(grace)
                break
            except subprocess.TimeoutExpired:
                continue
        # The leader may be gone while helpers of its group linger.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for drain, stream in ((self._out, self.popen.stdout), (self._err, self.popen.stderr)):
            drain.join(2)
            if not drain.is_alive():
                stream.close()


def launch(profile: Profile, *args: str, env: dict[str, str] | None = None, name="app") -> Process:
    return Process([str(require_app()), *args], env if env is not None else profile.env(), name)


def bus_name_owned(name: str = APP_ID) -> bool:
    out = run(
        [
            "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}",
        ]
    )
    return out.returncode == 0 and "boolean true" in out.stdout


def web_engine_processes(pid: int) -> list[str]:
    """Names of the web-engine helper processes (web, network) running under `pid`."""
    children: dict[int, list[int]] = {}
    names: dict[int, str] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        names[int(entry)] = name
        children.setdefault(int(rest[1]), []).append(int(entry))
    found, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        if names.get(p, "").startswith("WebKit"):
            found.append(names[p])
        todo.extend(children.get(p, []))
    return sorted(found)


# --- the headless desktops' keyboards and settings ----------------------------------------

SUPPORT = REPO / "tests" / "support"


class DesktopKeys:
    """Key chords on the desktop of scripts/test-env (tests/support/desktop_keys.py):
    `kind` is "gnome" (GNOME Shell or mutter) or "kde". Holding is not releasing: the
    desktop repeats the keys itself."""

    def __init__(self, kind: str, chord: str = "Control+Alt+space"):
        self.process = subprocess.Popen(
            [gi_python(), str(SUPPORT / "desktop_keys.py"), kind, chord],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        self._expect("ready")

    def _expect(self, word: str) -> None:
        line = self.process.stdout.readline().strip()
        if line != word:
            self.close()
            raise AssertionError(f"desktop_keys.py said {line!r}, not {word!r}: {self.process.stderr.read()}")

    def _send(self, command: str) -> None:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self._expect("ok")

    def press(self) -> None:
        self._send("press")

    def release(self) -> None:
        self._send("release")

    def tap(self) -> None:
        self._send("tap")

    def type(self, word: str) -> None:
        self._send(f"type {word}")

    def close(self) -> None:
        """Releases whatever is still held and ends the session."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()


MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM_KEYBINDING = MEDIA_KEYS + ".custom-keybinding"
CUSTOM_KEYBINDINGS_PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"


def gsettings(*args: str) -> str:
    out = run(["gsettings", *args])
    if out.returncode != 0:
        raise AssertionError(f"gsettings {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout.strip()


def gvariant_strings(text: str) -> list[str]:
    """The strings of a GVariant string or string array as gsettings prints it ("@as []"
    when empty; a string that holds a single quote comes in double quotes)."""
    found = re.findall(r"'((?:[^'\\]|\\.)*)'|\"((?:[^\"\\]|\\.)*)\"", text)
    return [re.sub(r"\\(.)", r"\1", single or double) for single, double in found]


class CustomKeybindings:
    """GNOME's custom keyboard shortcuts (what Settings > Keyboard > Custom Shortcuts
    edits), read and written through gsettings."""

    def paths(self) -> list[str]:
        return gvariant_strings(gsettings("get", MEDIA_KEYS, "custom-keybindings"))

    def get(self, path: str, key: str) -> str:
        value = gsettings("get", f"{CUSTOM_KEYBINDING}:{path}", key)
        strings = gvariant_strings(value)
        return strings[0] if strings else value

    def entry(self, path: str) -> dict[str, str]:
        return {key: self.get(path, key) for key in ("name", "command", "binding")}

    def add(self, name: str, command: str, binding: str, id: str) -> str:
        path = f"{CUSTOM_KEYBINDINGS_PATH}{id}/"
        for key, value in (("name", name), ("command", command), ("binding", binding)):
            gsettings("set", f"{CUSTOM_KEYBINDING}:{path}", key, value)
        self.set_paths([*self.paths(), path])
        return path

    def set_paths(self, paths: list[str]) -> None:
        gsettings("set", MEDIA_KEYS, "custom-keybindings", "[" + ", ".join(f"'{p}'" for p in paths) + "]")

    def reset(self) -> None:
        """Back to no custom shortcut at all."""
        for path in self.paths():
            run(["gsettings", "reset-recursively", f"{CUSTOM_KEYBINDING}:{path}"])
        run(["gsettings", "reset", MEDIA_KEYS, "custom-keybindings"])


class Marker:
    """A command line that appends a line to a file each time a desktop runs it."""

    def __init__(self, path: Path):
        self.path = path
        self.command = f"sh -c 'echo run >> {path}'"

    def count(self) -> int:
        try:
            return len(self.path.read_text().splitlines())
        except FileNotFoundError:
            return 0


# --- X windows -------------------------------------------------------------------------------


def find_windows(title: str, pid: int | None = None) -> list[int]:
    """Client windows whose title is exactly `title` (mapped or not)."""
    # POSIX extended regex: escape its special characters only (not spaces).
    pattern = re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", title)
    cmd = ["xdotool", "search", "--name", f"^{pattern}$"]
    if pid is not None:
        # Without --all, xdotool matches either condition.
        cmd[2:2] = ["--all", "--pid", str(pid)]
    out = run(cmd)
    return [int(w) for w in out.stdout.split()] if out.returncode == 0 else []


def is_viewable(window: int) -> bool:
    out = run(["xwininfo", "-id", str(window)])
    return out.returncode == 0 and "Map State: IsViewable" in out.stdout


def viewable_window(title: str, pid: int | None = None) -> int | None:
    for window in find_windows(title, pid):
        if is_viewable(window):
            return window
    return None


def active_window() -> int | None:
    out = run(["xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW"])
    match = re.search(r"window id # (0x[0-9a-fA-F]+)", out.stdout)
    return int(match.group(1), 16) if match else None


def close_window(window: int) -> None:
    """A close request as the title bar's close button makes it: the window manager
    sends WM_DELETE_WINDOW to the client."""
    out = run(["wmctrl", "-i", "-c", hex(window)])
    if out.returncode != 0:
        raise AssertionError(f"wmctrl could not close {hex(window)}: {out.stderr}")


def window_summary() -> str:
    """Every named window with its map state, for failure messages."""
    tree = run(["xwininfo", "-root", "-tree"]).stdout
    lines = []
    for match in re.finditer(r"(0x[0-9a-f]+) \"([^\"]*)\"", tree):
        window = int(match.group(1), 16)
        lines.append(f"  {window:#x} {match.group(2)!r} viewable={is_viewable(window)}")
    active = active_window()
    return (
        "windows:\n" + ("\n".join(lines) or "  (none)")
        + f"\nactive: {hex(active) if active else None}"
    )


# --- WebDriver -----------------------------------------------------------------------------


class WebDriverError(Exception):
    def __init__(self, status: int, error: str, message: str):
        super().__init__(f"{error} ({status}): {message}")
        self.status = status
        self.error = error
        self.message = message


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """WebKitWebDriver on a free port; the app it starts inherits its environment."""

    BINARY = "/usr/bin/WebKitWebDriver"

    def __init__(self, env: dict[str, str]):
        if not os.access(self.BINARY, os.X_OK):
            raise unittest.SkipTest(f"{self.BINARY} is not installed")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = Process([self.BINARY, f"--port={self.port}"], env, "WebKitWebDriver")
        wait_until(self._ready, 15, "WebKitWebDriver answering /status", detail=self.process.describe)

    def _ready(self) -> bool:
        if not self.process.running():
            raise AssertionError(self.process.describe())
        try:
            return bool(self.request("GET", "/status", timeout=2).get("ready"))
        except (OSError, WebDriverError):
            return False

    def request(self, method: str, path: str, body=None, timeout: float = 60.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            self.base + path, data=data, method=method,
            headers={"Content-Type": "application/json; charset=utf-8"},
        )
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", "unknown"), value.get("message", "")) from None
        return payload.get("value")

    def new_session(self, binary: str, args: list[str], timeout: float = START_DEADLINE) -> "Session":
        caps = {
            "capabilities": {
                "alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}
            }
        }
        value = self.request("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self) -> None:
        self.process.stop()


class Session:
    def __init__(self, driver: WebDriver, session_id: str, capabilities: dict):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def _call(self, method: str, path: str, body=None, timeout: float = 60.0):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def window_handles(self) -> list[str]:
        return self._call("GET", "/window/handles")

    def current_window(self) -> str:
        return self._call("GET", "/window")

    def switch_to(self, handle: str) -> None:
        self._call("POST", "/window", {"handle": handle})

    def title(self) -> str:
        return self._call("GET", "/title")

    def url(self) -> str:
        return self._call("GET", "/url")

    def set_script_timeout(self, seconds: float) -> None:
        self._call("POST", "/timeouts", {"script": int(seconds * 1000)})

    def execute(self, script: str, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args, timeout: float = 30.0):
        """Runs script with a callback as its last argument; the callback's value is
        returned. The script deadline is set on the session and on the HTTP call."""
        self.set_script_timeout(timeout)
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout + 10)

    def wait_for_bridge(self, timeout: float = START_DEADLINE) -> None:
        """Waits until the page of the current window has window.talvira."""
        ok = self.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const end = Date.now() + arguments[0];
            (function poll() {
              if (window.talvira && typeof window.talvira.invoke === "function") return done(true);
              if (Date.now() > end) return done(false);
              setTimeout(poll, 50);
            })();
            """,
            int(timeout * 1000),
            timeout=timeout + 5,
        )
        if not ok:
            raise DeadlineExceeded(f"window.talvira did not appear within {timeout:g}s in {self.url()!r}")

    def invoke(self, name: str, args: dict | None = None, timeout: float = 30.0):
        """Invokes a command through the page's bridge. Returns ("ok", value) or
        ("error", sentence) so that tests can check refusals exactly."""
        answer = self.execute_async(
            """
            const [name, args, done] = arguments;
            window.talvira.invoke(name, args).then(
              (value) => done({ok: value === undefined ? null : value}),
              (error) => done({error: typeof error === "string" ? error
                                      : (error && error.message) || String(error)}));
            """,
            name,
            args if args is not None else {},
            timeout=timeout,
        )
        if "error" in answer:
            return "error", answer["error"]
        return "ok", answer["ok"]

    def invoke_without_answer(self, name: str, args: dict | None = None) -> None:
        """Fires a command whose answer may never come back (quit_app ends the process)."""
        self.execute(
            "setTimeout(() => window.talvira.invoke(arguments[0], arguments[1]).catch(() => {}), 0);",
            name,
            args if args is not None else {},
        )

    def delete(self) -> None:
        try:
            self._call("DELETE", "", timeout=15)
        except (OSError, WebDriverError):
            pass


# The binary WebKitWebDriver starts is this wrapper: it records the app's pid and
# exit status, which the driver does not report.
_WRAPPER = """#!/bin/sh
"$TALVIRA_E2E_APP" "$@" &
child=$!
echo "$child" > "$TALVIRA_E2E_STATE/pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" > "$TALVIRA_E2E_STATE/status.tmp"
mv "$TALVIRA_E2E_STATE/status.tmp" "$TALVIRA_E2E_STATE/status"
exit "$status"
"""


class AutomatedApp:
    """The app started by WebKitWebDriver with "--automation" and a fresh profile."""

    def __init__(self, profile: Profile, extra_args: list[str] | None = None):
        self.profile = profile
        self.state = profile.root / "automation"
        self.state.mkdir()
        wrapper = self.state / "talvira-desktop"
        wrapper.write_text(_WRAPPER)
        wrapper.chmod(0o755)
        env = profile.env(TALVIRA_E2E_APP=str(require_app()), TALVIRA_E2E_STATE=str(self.state))
        self.driver = WebDriver(env)
        self.session: Session | None = None
        try:
            self.session = self.driver.new_session(str(wrapper), ["--automation", *(extra_args or [])])
        except Exception:
            self.stop()
            raise

    @property
    def pid(self) -> int | None:
        try:
            return int((self.state / "pid").read_text())
        except (OSError, ValueError):
            return None

    def exit_status(self) -> int | None:
        try:
            return int((self.state / "status").read_text())
        except (OSError, ValueError):
            return None

    def wait_exit(self, timeout: float = EXIT_DEADLINE) -> int:
        wait_until(
            lambda: self.exit_status() is not None, timeout, "the automated app exiting",
            detail=self.driver.process.describe,
        )
        return self.exit_status()

    def window_handle(self, overlay: bool, timeout: float = START_DEADLINE) -> str:
        """The WebDriver handle of the main window's page or of the overlay's
        ("index.html?overlay=1"); the session is left switched to it."""
        session = self.session
        what = "overlay" if overlay else "main"

        def find():
            for handle in session.window_handles():
                session.switch_to(handle)
                try:
                    url = session.url()
                except WebDriverError:
                    continue
                if url and ("overlay=1" in url) == overlay:
                    return handle
            return None

        return wait_until(find, timeout, f"the {what} window's page in the WebDriver session", interval=0.25)

    def stop(self) -> None:
        if self.session is not None:
            self.session.delete()
            self.session = None
        self.driver.stop()
        pid = self.pid
        if pid is not None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                try:
                    wait_until(lambda: not _pid_alive(pid), 5, "the app ending")
                    break
                except DeadlineExceeded:
                    continue


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie (already exited, not yet reaped by the wrapper) counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
