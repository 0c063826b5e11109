"""Remote control of the real app: `talvira-desktop --start/--stop/--toggle/--cancel` and the
small sender `talvira-desktop-remote` reach the running instance through its application
actions on the session bus, signed in against the local service with speech played into
the test environment's microphone, and signed out; with no instance, stopping says so and
toggling starts the app in the tray and records."""

import os
import re
import shlex
import signal
import subprocess
import time
import unittest
from pathlib import Path

import harness
import test_dictation

NOT_RUNNING = "Talvira is not running."
SPEECH = "espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay"


def setUpModule():
    harness.require_test_env()
    harness.require_app()


def remote_path() -> Path:
    return harness.app_path().parent / "talvira-desktop-remote"


class RemoteControlTest(test_dictation.DictationTest):
    test_spoken_words_come_back_as_the_transcript = None  # the dictation suite's own

    def request(self, program: str, option: str) -> subprocess.CompletedProcess:
        path = harness.app_path() if program == "app" else remote_path()
        return subprocess.run([str(path), option], capture_output=True, text=True, timeout=60,
                              env=self.profile.env())

    def expect_request(self, program, option, status=0, line=""):
        out = self.request(program, option)
        self.assertEqual((out.returncode, out.stdout, out.stderr), (status, "", line), f"{program} {option}")

    def phase(self, app):
        return self.dictation(app)["phase"]

    def wait_phase(self, app, phases, what):
        return harness.wait_until(lambda: (lambda d: d if d["phase"] in phases else None)(self.dictation(app)),
                                  60, what, detail=lambda: str(self.dictation(app)))

    def test_requests_act_as_the_shortcut_does(self):
        app = self.start_app()
        self.connect(app)
        # (what, start request, stop request, final phase); every request exits 0 with no output.
        cases = [
            ("--start and --stop around speech", ("app", "--start"), ("app", "--stop"), "success"),
            ("--toggle twice", ("remote", "--toggle"), ("remote", "--toggle"), "success"),
            ("--start then --cancel discards", ("remote", "--start"), ("app", "--cancel"), "error"),
        ]
        for what, begin, end, final in cases:
            with self.subTest(what):
                self.expect_request(*begin)
                self.wait_phase(app, ("recording",), f"{what}: recording")
                # A second start while recording changes nothing.
                if begin[1] == "--start":
                    self.expect_request("remote", "--start")
                subprocess.run(SPEECH, shell=True, timeout=30, check=True)
                self.expect_request(*end)
                state = self.wait_phase(app, ("success", "error", "idle"), f"{what}: finished")
                self.assertEqual(state["phase"], final, state)
                if final == "error":
                    self.assertEqual(state["message"], "Recording cancelled. No audio time was used.")
                    self.assertNotIn("text", state)
                if final == "success":
                    self.assertRegex(state["text"], r"^heard \d+ bytes [0-9a-f]{16}$")
                    self.assertGreater(int(state["text"].split()[1]), 32000)

    def test_requests_while_signed_out_show_as_the_recording_button_does(self):
        app = self.start_app()
        self.assertIs(self.account(app)["connected"], False)
        for program, option in (("app", "--start"), ("remote", "--toggle")):
            with self.subTest(f"{program} {option}"):
                self.expect_request(program, option)
                # The dictation ends in the sign-in sentence, as the button's does.
                state = self.wait_phase(app, ("error",), "the signed-out refusal")
                self.assertIn("Sign in", state["message"], state)
                # Clearing waits for the dictation's slot to be released.
                harness.wait_until(lambda: app.session.invoke("clear_result") == ("ok", None), 10, "the error cleared")
                self.wait_phase(app, ("idle",), "the error cleared")
        for program, option in (("app", "--stop"), ("app", "--cancel"), ("remote", "--stop")):
            with self.subTest(f"{program} {option}"):
                self.expect_request(program, option)
        self.assertEqual(self.phase(app), "idle")

    def test_without_an_instance(self):
        with self.subTest("stop and cancel say so and exit 1"):
            for program in ("app", "remote"):
                for option in ("--stop", "--cancel"):
                    self.expect_request(program, option, 1, NOT_RUNNING + "\n")
            self.assertFalse(harness.bus_name_owned())

        with self.subTest("--toggle starts the app in the tray and records"):
            # Signed in first, so the recording can begin once the sign-in is restored.
            app = self.start_app()
            self.connect(app)
            app.stop()
            harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the first instance gone")
            # The sender finds nothing to talk to and starts the app beside it, which begins
            # the dictation itself: the overlay shows it, the main window stays in the tray.
            started = harness.Process([str(remote_path()), "--toggle"], self.profile.env(), "remote --toggle")
            self.addCleanup(started.stop)

            def overlay():
                return harness.viewable_window(harness.OVERLAY_TITLE, started.popen.pid)

            harness.wait_until(overlay, harness.START_DEADLINE, "the overlay of the recording",
                               detail=lambda: f"{harness.window_summary()}\n{started.describe()}")
            self.assertIsNone(harness.viewable_window(harness.MAIN_TITLE, started.popen.pid), "the main window stays hidden")
            subprocess.run(SPEECH, shell=True, timeout=30, check=True)
            self.expect_request("remote", "--toggle")
            # Delivered: the overlay hides itself 3 s after the result.
            harness.wait_until(lambda: overlay() is None, 60, "the overlay gone after the result",
                               detail=lambda: f"{harness.window_summary()}\n{started.describe()}")
            self.assertTrue(started.running(), started.describe())

    def test_a_stop_sent_while_the_app_starts_reaches_it(self):
        """`--start` with no instance, then `--stop` 0, 50, 200 and 800 ms later, five times
        each: the stop waits for the starting app instead of saying it is not running, and no
        recording is left running (the microphone is let go)."""
        app = self.start_app()
        self.connect(app)
        app.stop()
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the first instance gone")

        def recording_streams():
            out = harness.run(["pactl", "list", "short", "source-outputs"], timeout=10)
            return out.stdout.strip()

        for delay in (0, 0.05, 0.2, 0.8):
            for round in range(5):
                with self.subTest(delay=delay, round=round):
                    started = harness.Process([str(harness.app_path()), "--start"], self.profile.env(), "--start")
                    try:
                        time.sleep(delay)
                        self.expect_request("app", "--stop")
                        # Long enough for the app to be up and to have acted on both requests.
                        time.sleep(4)
                        harness.wait_until(lambda: recording_streams() == "", 20, "the microphone let go",
                                           detail=lambda: f"{recording_streams()}\n{started.describe()}")
                        self.assertTrue(started.running(), started.describe())
                    finally:
                        started.stop()
                        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the instance gone")
        # Every dictation the starts began reached the service and was ended there.
        events = [line.split() for line in self.service.stdout.splitlines() if line.startswith("dictation ")]
        created = {e[1] for e in events if e[2] == "created"}
        ended = {e[1] for e in events if e[2] in ("finish", "deleted")}
        self.assertTrue(created, "no start ever recorded")
        self.assertEqual(created - ended, set(), self.service.stdout)

    def test_a_burst_of_presses_with_nothing_running_starts_one_app(self):
        """A held key runs the press command 30 times a second: with no app running and no
        service file, one sender starts the app and the others reach it."""
        app = self.start_app()
        self.connect(app)
        app.stop()
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the first instance gone")
        # By command line: the kernel's 15-character process name is the senders' too.
        pattern = f"^{re.escape(str(harness.app_path()))}( |$)"

        def apps():
            return int(harness.run(["pgrep", "-c", "-f", pattern], timeout=10).stdout.strip() or 0)

        most = 0

        def one_sender_left():
            nonlocal most
            most = max(most, apps())
            return sum(s.running() for s in senders) == 1

        senders = [harness.Process([str(remote_path()), "--press"], self.profile.env(), f"press {i}")
                   for i in range(8)]
        try:
            harness.wait_until(one_sender_left, 60, "one sender left, the app", interval=0.05,
                               detail=lambda: "\n".join(s.describe() for s in senders))
            started = next(s for s in senders if s.running())
            self.assertEqual([s.wait_exit() for s in senders if s is not started], [0] * 7)
            self.assertTrue(harness.bus_name_owned())
            self.assertEqual(most, 1, "one app process, never more")
        finally:
            for sender in senders:
                sender.stop()
            harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the instance gone")

    def test_the_bus_starts_the_app_for_a_request(self):
        """D-Bus activation: with the app's service file in the bus's service folder, the
        sender's request starts the app (in the tray) and reaches it once it runs."""
        app = self.start_app()
        self.connect(app)
        app.stop()
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the first instance gone")

        services = Path(os.environ["XDG_DATA_HOME"]) / "dbus-1" / "services"
        services.mkdir(parents=True, exist_ok=True)
        service = services / f"{harness.APP_ID}.service"
        # The bus starts it with the bus's own environment: this profile's folders are given.
        env = self.profile.env()
        settings = " ".join(f"{key}={shlex.quote(env[key])}" for key in
                            ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"))
        service.write_text(f"[D-BUS Service]\nName={harness.APP_ID}\n"
                           f"Exec=/usr/bin/env {settings} {harness.app_path()} --gapplication-service\n")
        self.addCleanup(service.unlink)
        # The bus notices a new service file on its own; asking it to reload makes that certain.
        subprocess.run(["dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"], timeout=10, check=True)
        self.addCleanup(self.stop_bus_started_app)

        self.expect_request("remote", "--start")
        self.assertTrue(harness.bus_name_owned())

        def overlay():
            return harness.viewable_window(harness.OVERLAY_TITLE)

        harness.wait_until(overlay, harness.START_DEADLINE, "the overlay of the recording",
                           detail=harness.window_summary)
        self.assertIsNone(harness.viewable_window(harness.MAIN_TITLE), "started in the tray")
        self.expect_request("app", "--cancel")
        harness.wait_until(lambda: overlay() is None, 30, "the overlay gone after the cancel",
                           detail=harness.window_summary)
        # The application action as any program names it.
        out = harness.run(["gapplication", "action", harness.APP_ID, "toggle-dictation"], timeout=30)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        harness.wait_until(overlay, 30, "the overlay after gapplication action", detail=harness.window_summary)
        self.expect_request("app", "--cancel")

        # Opened by the bus as a menu entry with DBusActivatable does it: the main window shows.
        self.stop_bus_started_app()
        out = harness.run(["gapplication", "launch", harness.APP_ID], timeout=60)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        harness.wait_until(lambda: harness.viewable_window(harness.MAIN_TITLE), harness.START_DEADLINE,
                           "the main window of the app the bus started", detail=harness.window_summary)

    def stop_bus_started_app(self):
        if not harness.bus_name_owned():
            return
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                              harness.APP_ID], capture_output=True, text=True, timeout=10)
        pid = int(out.stdout.strip().strip("(),").split()[-1])
        os.kill(pid, signal.SIGTERM)
        harness.wait_until(lambda: not harness.bus_name_owned(), 20, "the bus-started app gone")


if __name__ == "__main__":
    unittest.main()
