#!/usr/bin/env python3
"""Start-up time, resting memory, idle CPU and the overlay's delay, beside a minimal one-window
WebKitGTK program.

Run inside the test environment, with the optimised build that writes the marks (`make bench`
makes it in build-bench; TALVIRA_BUILD_DIR names another automation build):
  scripts/test-env -- python3 bench/startup.py [--runs N] [--idle S]

From the menu: exec to the main page's first get_state (the app touches
TALVIRA_BENCH_READY_FILE then) and, for the floor, to its page's first script message; PSS and
idle CPU after the idle period; the app's own time line (TALVIRA_BENCH_MARKS, one
"<what> <monotonic ms>" line per mark) as medians from exec.

At rest, started for login ("--autostart"): PSS and idle CPU after the idle period; then the
shortcut held (XTest) until the overlay is mapped and its page has loaded, first with no
overlay page ever made ("cold"), then again at once ("warm"); then the main window shown by a
second launch, closed, and left until its pages are released (TALVIRA_REST_DELAY_MS, or as
long as --rest when the app never releases them): PSS after the idle period and the overlay's
delay once more ("released").

Memory: total proportional set size (PSS) of the process and its web-engine helpers.
CPU: user and system time of the same processes over the idle period, in % of one core.
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("TALVIRA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build-bench"))
APP = os.path.join(BUILD, "bin", "talvira-desktop")
SHORTCUT = ("Control_L", "Alt_L", "space")  # the app's default, ctrl+alt+space
TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first); None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else None
        if fields:
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = {}
    for p in pids:
        fields = stat_fields(p)
        if fields:
            total[p] = int(fields[11]) + int(fields[12])
    return total


def idle(pid, seconds):
    """Sleeps `seconds` and returns (PSS KiB at the end, CPU % of one core over the period)."""
    pids = descendants(pid)
    before = cpu_ticks(pids)
    start = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(pids)
    used = sum(after[p] - before[p] for p in after if p in before) / TICKS
    return pss_kib(pid), 100.0 * used / (time.monotonic() - start)


def wait_for(predicate, deadline_s, why):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.002)
    raise SystemExit(why)


def alive(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def stop_program(proc):
    """Ends a program and waits for its web-engine helpers as well, so that the next run does
    not start beside processes still exiting."""
    family = [p for p in descendants(proc.pid) if p != proc.pid]
    proc.terminate()
    proc.wait(10)
    wait_for(lambda: not any(alive(p) for p in family), 10, "a helper process outlived its program")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=20, **kw)


class Keyboard:
    """The shortcut pressed through XTest from this process, so that a press is timed from its
    key events rather than from starting a helper program (xdotool takes about 20 ms to start)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("the X display could not be opened to press the shortcut")
        self.codes = [self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(k.encode())) for k in SHORTCUT]

    _shared = None  # one connection to the display for every press

    @classmethod
    def shared(cls):
        if cls._shared is None:
            cls._shared = cls()
        return cls._shared

    def press(self, down):
        for code in self.codes if down else reversed(self.codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, bool(down), 0)
        self.x11.XFlush(self.display)


def viewable(title, pid):
    out = run(["xdotool", "search", "--all", "--pid", str(pid), "--onlyvisible", "--name", f"^{title}$"])
    return out.stdout.split()


class Marks:
    def __init__(self, path):
        self.path = path

    def read(self):
        try:
            with open(self.path) as f:
                return [(line.rsplit(" ", 1)[0], float(line.rsplit(" ", 1)[1]) / 1000) for line in f if " " in line]
        except OSError:
            return []

    def after(self, what, since):
        """The first mark `what` at or after monotonic time `since` (seconds), or None."""
        for name, at in self.read():
            if name == what and at >= since:
                return at
        return None


class App:
    def __init__(self, home, *args, rest_ms=None):
        self.marks = Marks(os.path.join(home, "marks"))
        self.ready = os.path.join(home, "ready")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        TALVIRA_BENCH_READY_FILE=self.ready, TALVIRA_BENCH_MARKS=self.marks.path)
        if rest_ms is not None:
            self.env["TALVIRA_REST_DELAY_MS"] = str(rest_ms)
        self.start = time.monotonic()
        self.proc = subprocess.Popen([APP, *args], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        stop_program(self.proc)

    def overlay_delay(self):
        """Holds the shortcut until the overlay is mapped and its page has loaded; seconds."""
        wait_for(lambda: not viewable("Talvira recording", self.proc.pid), 20, "the overlay never hid")
        keyboard = Keyboard.shared()
        pressed = time.monotonic()
        keyboard.press(True)
        try:
            mapped = wait_for(lambda: self.marks.after("overlay mapped", pressed), 20, "the overlay never showed")
            loaded = pressed  # unless its page was made for this shortcut, it was there before
            if self.marks.after("overlay page-made", pressed) or self.marks.after("overlay load-started", pressed):
                loaded = wait_for(lambda: self.marks.after("overlay load-finished", pressed), 20,
                                  "the overlay's page never loaded")
        finally:
            keyboard.press(False)
        return max(mapped, loaded) - pressed


def run_floor(args):
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(BUILD, "bin", "bench_minimal_webview")], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        if not proc.stdout.readline().startswith("ready_ms"):
            raise SystemExit("the minimal program never became ready")
        ready = time.monotonic() - start
        pss, cpu = idle(proc.pid, args.idle)
        out = {"ready_ms": ready * 1000, "pss_mib": pss / 1024, "cpu_pct": cpu}
        if args.settled:
            out["settled_cpu_pct"] = idle(proc.pid, args.settled)[1]
        return out
    finally:
        stop_program(proc)


def run_menu(args):
    with tempfile.TemporaryDirectory() as home:
        app = App(home)
        try:
            wait_for(lambda: os.path.exists(app.ready), 30, "the app never asked for its first snapshot")
            ready = time.monotonic() - app.start
            pss, cpu = idle(app.proc.pid, args.idle)
            out = {"ready_ms": ready * 1000, "pss_mib": pss / 1024, "cpu_pct": cpu}
            if args.settled:
                out["settled_cpu_pct"] = idle(app.proc.pid, args.settled)[1]
            seen = set()
            for name, at in app.marks.read():
                if name not in seen:
                    seen.add(name)
                    out["mark " + name] = (at - app.start) * 1000
            return out
        finally:
            app.stop()


def run_rest(args):
    with tempfile.TemporaryDirectory() as home:
        app = App(home, "--autostart", rest_ms=args.rest * 1000)
        try:
            wait_for(lambda: app.marks.after("windows-made", 0), 30, "the app never made its windows")
            pss_rest, cpu_rest = idle(app.proc.pid, args.idle)
            out = {"rest_pss_mib": pss_rest / 1024, "rest_cpu_pct": cpu_rest}
            out["overlay_cold_ms"] = app.overlay_delay() * 1000
            out["overlay_warm_ms"] = app.overlay_delay() * 1000
            # A second launch shows the main window; then it is closed and left alone.
            shown = time.monotonic()
            subprocess.run([APP], env=app.env, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            window = wait_for(lambda: viewable("Talvira", app.proc.pid), 20, "the main window never showed")
            if app.marks.after("main page-made", shown) or app.marks.after("main load-started", shown):
                wait_for(lambda: app.marks.after("get_state", shown), 20, "the main page never asked for its snapshot")
            wait_for(lambda: not viewable("Talvira recording", app.proc.pid), 20, "the overlay never hid")
            run(["wmctrl", "-i", "-c", window[0]])
            closed = time.monotonic()
            released = None
            while time.monotonic() < closed + args.rest + 5 and released is None:
                released = app.marks.after("pages-released", closed)
                time.sleep(0.05)
            out["released"] = 1.0 if released else 0.0
            pss_released, cpu_released = idle(app.proc.pid, args.idle)
            out["released_pss_mib"] = pss_released / 1024
            out["released_cpu_pct"] = cpu_released
            out["overlay_released_ms"] = app.overlay_delay() * 1000
            return out
        finally:
            app.stop()


def conditions():
    """The machine, its load and the build, printed above the figures."""
    def first(path, prefix):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "?"
    build_type = "?"
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1].strip()
    except OSError:
        pass
    webkit = run(["pkg-config", "--modversion", "webkit2gtk-4.1"]).stdout.strip() or "?"
    mem_gib = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 2**30
    return (f"machine: {first('/proc/cpuinfo', 'model name')}, {os.cpu_count()} cores, {mem_gib:.0f} GiB; "
            f"kernel {os.uname().release}; WebKitGTK {webkit}; build {build_type} ({os.path.realpath(BUILD)})")


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def medians(results):
    keys = []
    for r in results:
        keys += [k for k in r if k not in keys]
    return {k: statistics.median([r[k] for r in results if k in r]) for k in keys}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10, help="seconds left alone before PSS and CPU")
    parser.add_argument("--rest", type=float, default=5, help="seconds before hidden pages are released")
    parser.add_argument("--settled", type=float, default=0,
                        help="seconds of a second idle CPU measure after the first, main window shown (0: none)")
    args = parser.parse_args()
    print(conditions())
    print(f"load average before: {load_average()}", flush=True)
    floor, menu, rest = [], [], []
    for _ in range(args.runs):
        # Interleaved, so a busy moment of the machine touches every kind alike.
        floor.append(run_floor(args))
        menu.append(run_menu(args))
        rest.append(run_rest(args))
    f, m, r = medians(floor), medians(menu), medians(rest)
    print(f"load average after: {load_average()}")
    print(f"medians of {args.runs} interleaved runs, idle {args.idle:g} s; PSS and CPU over the process and "
          f"every process it started (the web and network processes)")
    print(f"floor   start -> ready {f['ready_ms']:6.0f} ms   PSS {f['pss_mib']:5.0f} MiB   idle CPU {f['cpu_pct']:.2f} %")
    runs = ", ".join(f"{x['ready_ms']:.0f}" for x in menu)
    print(f"menu    start -> ready {m['ready_ms']:6.0f} ms   PSS {m['pss_mib']:5.0f} MiB   idle CPU {m['cpu_pct']:.2f} %"
          f"   ({m['ready_ms'] / f['ready_ms']:.2f}x the floor; runs {runs})")
    if args.settled:
        print(f"settled idle CPU over the next {args.settled:g} s, main window shown: floor {f['settled_cpu_pct']:.2f} %"
              f"   Talvira {m['settled_cpu_pct']:.2f} %")
    print(f"rest    --autostart        PSS {r['rest_pss_mib']:5.0f} MiB   idle CPU {r['rest_cpu_pct']:.2f} %")
    print(f"shown, then released       PSS {r['released_pss_mib']:5.0f} MiB   idle CPU {r['released_cpu_pct']:.2f} %"
          f"   (released in {sum(x['released'] for x in rest):.0f} of {args.runs} runs)")
    print(f"shortcut -> overlay shown  cold {r['overlay_cold_ms']:4.0f} ms   warm {r['overlay_warm_ms']:4.0f} ms"
          f"   released {r['overlay_released_ms']:4.0f} ms")
    print("time line from exec, menu start (ms):")
    for k, v in sorted(m.items(), key=lambda item: item[1]):
        if k.startswith("mark "):
            print(f"  {v:7.0f}  {k[5:]}")


if __name__ == "__main__":
    sys.exit(main())
