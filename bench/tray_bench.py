#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Figures of the running tray application, driven the way a user drives it.

  tray_bench.py BUILD_DIR SOURCE_DIR [--presses N] [--asks N] [--idle-seconds S]
                                     (inside tests/support/desktop-session.sh)

Starts a local tolvane-server, signs in with the command line, starts a tray (trayer),
the GTK target editor with a selection and the real `tolvane`, then measures:

  1. hot key to panel on screen: bench_tray_map_latency taps Alt+Space N times (XTest)
     and times each press to the panel window being viewable;
  2. memory: RSS and PSS of `tolvane` after start, after half of the asks and after all
     of them (each ask: Alt+Space, type, Return, wait for the answer, Escape);
  3. wake-ups when idle: context switches of all of its threads over S seconds.

Prints a table; never fails on a slow machine (exit status 1 only when a step could not
run at all).
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tray_driver import (Atspi, stop_all, Editor, LocalService, answer_ready, app_node, names, panel_node,  # noqa: E402
                         wait_for)

EMAIL = "bench@example.com"
# Goals the figures are compared with.
GOAL_MAP_P95_MS = 30.0
GOAL_RSS_MB = 40.0


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


# --- the process ---------------------------------------------------------------------

def memory_kb(pid):
    """(RSS, PSS) in kB from /proc; PSS is None where smaps_rollup is missing."""
    rss = pss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def switches_by_thread(pid):
    """{thread id: (name, voluntary + involuntary context switches)}."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
            count = 0
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        count += int(line.split()[1])
            out[int(os.path.basename(task))] = (name, count)
        except OSError:
            pass  # the thread ended between the listing and the read
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, build_dir, source_dir):
        self.tolvane = os.path.join(build_dir, "app", "tolvane")
        self.server = os.path.join(build_dir, "server", "tolvane-server")
        self.latency = os.path.join(build_dir, "bench", "bench_tray_map_latency")
        self.editor_path = os.path.join(source_dir, "tests", "desktop", "target_editor.py")
        for path in (self.tolvane, self.server, self.latency):
            if not os.access(path, os.X_OK):
                raise RuntimeError("%s is missing: build the targets tolvane, tolvane-server and "
                                   "bench_tray_map_latency first" % path)
        self.tmp = tempfile.mkdtemp(prefix="tolvane-tray-bench-")
        self.procs = []
        self.logs = []
        self.editor = None
        self.service = None

    def log(self, name):
        f = open(os.path.join(self.tmp, name), "w")
        self.logs.append(f)
        return f

    def start(self):
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        env.pop("VORNIK_CONFIG_PATH", None)
        self.service = LocalService(self.server, self.tolvane, self.tmp, env, EMAIL)
        if shutil.which("trayer"):
            self.procs.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                "pixel", "--width", "120", "--height", "28"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.editor = Editor(self.editor_path, env)
        self.app = subprocess.Popen([self.tolvane], env=env, stdout=self.log("tolvane.log"),
                                    stderr=subprocess.STDOUT)
        self.procs.append(self.app)
        wait_for("the home window", lambda: app_node() is not None and
                 "%s · Free" % EMAIL in names(app_node(), Atspi.Role.LABEL), timeout=20)

    def stop(self):
        if self.editor:
            self.editor.close()
        stop_all(self.procs)
        if self.service:
            self.service.close()
        for f in self.logs:
            f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def front_editor(self):
        self.editor.command(cmd="set", text="Hello brave world, see you soon.")
        self.editor.command(cmd="select", start=6, end=11)
        self.editor.command(cmd="present")
        time.sleep(0.3)

    def map_latency(self, presses):
        self.front_editor()
        out = subprocess.run([self.latency, "--pid", str(self.app.pid), "--presses", str(presses)],
                             capture_output=True, text=True, timeout=60 + presses * 10)
        if out.returncode != 0:
            raise RuntimeError("map latency: " + out.stderr.strip())
        figures = {}
        for line in out.stdout.splitlines():
            name, _, value = line.partition(" ")
            figures[name] = float(value)
        return figures

    def ask_once(self, text):
        xdotool("key", "--clearmodifiers", "alt+space")
        wait_for("the panel", lambda: panel_node() is not None)
        xdotool("type", "--delay", "5", text)
        xdotool("key", "Return")
        wait_for("an answer", answer_ready, timeout=15)
        xdotool("key", "Escape")
        wait_for("the panel to close", lambda: panel_node() is None)

    def asks(self, count, progress):
        self.front_editor()
        samples = []
        started = time.monotonic()
        for i in range(count):
            self.ask_once("make it shorter %d" % (i + 1))
            if (i + 1) % 10 == 0:
                progress("  %d/%d asks, %.0f s" % (i + 1, count, time.monotonic() - started))
            if i + 1 == count // 2:
                samples.append(("after %d asks" % (i + 1), memory_kb(self.app.pid)))
        time.sleep(2)  # let the last answer's work settle
        samples.append(("after %d asks" % count, memory_kb(self.app.pid)))
        return samples, time.monotonic() - started

    def idle(self, seconds):
        pid = self.app.pid
        before, cpu0 = switches_by_thread(pid), cpu_seconds(pid)
        time.sleep(seconds)
        after, cpu1 = switches_by_thread(pid), cpu_seconds(pid)
        per_thread = []
        total = 0
        for tid, (name, count) in after.items():
            delta = count - before.get(tid, (name, 0))[1]
            total += delta
            if delta:
                per_thread.append((delta, name, tid))
        per_thread.sort(reverse=True)
        scale = 60.0 / seconds
        return total * scale, cpu1 - cpu0, [(d * scale, n, t) for d, n, t in per_thread]


def mb(kb):
    return "-" if kb is None else "%.1f MB" % (kb / 1024.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("source_dir")
    parser.add_argument("--presses", type=int, default=50)
    parser.add_argument("--asks", type=int, default=100)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    args = parser.parse_args()

    def progress(text):
        print(text, file=sys.stderr, flush=True)

    bench = Bench(args.build_dir, args.source_dir)
    try:
        progress("starting tolvane-server, the editor and tolvane")
        bench.start()
        time.sleep(3)  # the launch's account check and first paints
        rss_start = memory_kb(bench.app.pid)
        progress("idle wake-ups after start (%.0f s)" % args.idle_seconds)
        wake_start, cpu_start, threads_start = bench.idle(args.idle_seconds)
        progress("%d hot-key presses" % args.presses)
        latency = bench.map_latency(args.presses)
        progress("%d asks through the panel" % args.asks)
        samples, asks_seconds = bench.asks(args.asks, progress)
        progress("idle wake-ups after the asks (%.0f s)" % args.idle_seconds)
        wake_after, cpu_after, threads_after = bench.idle(args.idle_seconds)
        rss_end = memory_kb(bench.app.pid)
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as e:
        print("tray bench: " + str(e), file=sys.stderr)
        bench.stop()
        return 1
    bench.stop()

    rows = [
        ("hot key to panel mapped, first press", "%.1f ms" % latency["first_press_ms"], ""),
        ("hot key to panel mapped, p50 of %d" % latency["presses"], "%.1f ms" % latency["press_to_map_p50_ms"], ""),
        ("hot key to panel mapped, p95", "%.1f ms" % latency["press_to_map_p95_ms"], "< %.0f ms" % GOAL_MAP_P95_MS),
        ("hot key to panel mapped, max", "%.1f ms" % latency["press_to_map_max_ms"], ""),
        ("  presses with no panel", "%d" % latency["misses"], "0"),
        ("RSS after start", mb(rss_start[0]), "< %.0f MB" % GOAL_RSS_MB),
        ("PSS after start", mb(rss_start[1]), ""),
    ]
    for label, (rss, pss) in samples:
        rows.append(("RSS %s" % label, mb(rss), "< %.0f MB" % GOAL_RSS_MB))
        rows.append(("PSS %s" % label, mb(pss), ""))
    rows += [
        ("RSS after %.0f s idle" % args.idle_seconds, mb(rss_end[0]), "no growth"),
        ("asks: wall time, per ask", "%.1f s, %.2f s" % (asks_seconds, asks_seconds / max(args.asks, 1)), ""),
        ("idle wake-ups/min after start", "%.0f" % wake_start, ""),
        ("idle wake-ups/min after the asks", "%.0f" % wake_after, ""),
        ("idle CPU after start / after the asks", "%.3f s / %.3f s over %.0f s" % (cpu_start, cpu_after, args.idle_seconds), ""),
    ]
    width = max(len(r[0]) for r in rows)
    print("%-*s  %-28s %s" % (width, "figure", "measured", "goal"))
    for name, value, goal in rows:
        print("%-*s  %-28s %s" % (width, name, value, goal))
    for title, threads in (("after start", threads_start), ("after the asks", threads_after)):
        print("idle wake-ups/min by thread, %s: %s" % (title, ", ".join(
            "%s %.0f" % (name, count) for count, name, _ in threads) or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
