#!/usr/bin/env python3
"""Start-up time and idle memory of the app beside a minimal one-window WebKitGTK program.

Run inside the test environment:
  scripts/test-env -- python3 bench/startup.py [--runs N] [--idle S]

Time: from exec to the main page's first get_state (the app touches TALVIRA_BENCH_READY_FILE
then; automation builds only) and, for the floor, to its page's first script message.
Memory: total proportional set size (PSS) of the process and its web-engine helpers after
the idle period.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("TALVIRA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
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


def wait_for(predicate, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.001)
    return False


def measure(argv, env, stdout, became_ready, why, idle):
    """Starts argv, waits for became_ready(proc), idles, and returns (seconds to ready, PSS KiB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.DEVNULL, text=True)
    try:
        if not became_ready(proc):
            raise SystemExit(why)
        ready = time.monotonic() - start
        time.sleep(idle)
        return ready, pss_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait(10)


def run_app(idle):
    with tempfile.TemporaryDirectory() as home:
        mark = os.path.join(home, "ready")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), TALVIRA_BENCH_READY_FILE=mark)
        return measure([os.path.join(BUILD, "bin", "talvira-desktop")], env, subprocess.DEVNULL,
                       lambda proc: wait_for(lambda: os.path.exists(mark), 30),
                       "the app never asked for its first snapshot", idle)


def run_floor(idle):
    return measure([os.path.join(BUILD, "bin", "bench_minimal_webview")], None, subprocess.PIPE,
                   lambda proc: proc.stdout.readline().startswith("ready_ms"),
                   "the minimal program never became ready", idle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10)
    args = parser.parse_args()
    results = {}
    for name, fn in (("floor", run_floor), ("app", run_app)):
        times, memory = [], []
        for _ in range(args.runs):
            t, m = fn(args.idle)
            times.append(t * 1000)
            memory.append(m / 1024)
        results[name] = (statistics.median(times), statistics.median(memory))
        print(f"{name:6s} ready median {results[name][0]:7.0f} ms   PSS median {results[name][1]:6.0f} MiB"
              f"   (runs: {', '.join(f'{t:.0f}' for t in times)} ms)")
    (ft, fm), (at, am) = results["floor"], results["app"]
    print(f"ratio  time {at / ft:.2f}x   memory {am / fm:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
