#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Hot key to panel on a Wayland compositor, and the cost of the command hand-over.

    tests/support/wayland-session.sh sway|kwin bench/wayland_bench.py BUILD_DIR SOURCE_DIR [--presses N]

(for sway, with TOLVANE_SWAY_BINDINGS naming the two bindsym lines; bench/run_wayland_bench.sh
runs sway, KWin and KWin with the RemoteDesktop portal). Starts a local tolvane-server, a native Wayland GTK editor and the
real `tolvane`, then:
  1. hot key to panel mapped: bench_tray_map_latency --wayland-keys presses Alt+Space at the
     compositor N times (sway: through `tolvane --hotkey-down`; KWin: through KDE's global
     shortcuts) and times each press to the panel window being viewable on XWayland;
  2. the hand-over alone: `tolvane --hotkey-up` run N times against the running instance
     (a release with no press is dropped), from exec to exit;
  3. paste latency: with an answer in the panel, from the Return that inserts it (the keys
     program started) to the answer in the native editor, --pastes times. It includes the
     0.12 s the paste waits for the target window to take the focus back.
With TOLVANE_E2E_PORTAL=1 (KWin keeping its permission checks) the paste goes through the
RemoteDesktop portal; the panel is then opened with `tolvane --panel` and typed into
through XTest.
Prints figures; exits non-zero only when something did not run."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from tray_driver import (Atspi, Editor, LocalService, WaylandKeys, answer_ready, app_node, names,  # noqa: E402
                         panel_labels, panel_node, wait_for)

PORTAL = os.environ.get("TOLVANE_E2E_PORTAL") == "1"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]


def hot_key_figures(compositor, app, tolvane, env, presses):
    out = subprocess.run([os.path.join(BUILD_DIR, "bench", "bench_tray_map_latency"), "--pid", str(app.pid),
                          "--presses", str(presses), "--wayland-keys",
                          os.path.join(BUILD_DIR, "tests", "support", "wayland_keys")],
                         capture_output=True, text=True, timeout=120 + presses * 10)
    figures = dict(line.split() for line in out.stdout.splitlines() if len(line.split()) == 2)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return 1
    print("%s: hot key to panel mapped, first press: %s ms" % (compositor, figures["first_press_ms"]))
    print("%s: hot key to panel mapped, p50 / p95 / max of %s: %s / %s / %s ms" % (
        compositor, figures["presses"], figures["press_to_map_p50_ms"], figures["press_to_map_p95_ms"],
        figures["press_to_map_max_ms"]))
    print("%s: release to panel mapped, p50 / p95: %s / %s ms (misses %s)" % (
        compositor, figures["release_to_map_p50_ms"], figures["release_to_map_p95_ms"], figures["misses"]))
    times = []
    for _ in range(presses):
        start = time.monotonic()
        subprocess.run([tolvane, "--hotkey-up"], env=env, check=True)
        times.append((time.monotonic() - start) * 1000)
    print("%s: tolvane --hotkey-up hand-over, p50 / p95 of %d: %.1f / %.1f ms" % (
        compositor, len(times), statistics.median(times), percentile(times, 0.95)))
    return 0


def paste_latencies(editor, tolvane, env, count):
    keys = WaylandKeys(os.path.join(BUILD_DIR, "tests", "support", "wayland_keys"), tolvane, env, PORTAL)
    out = []
    for _ in range(count):
        editor.command(cmd="set", text="Hello brave world")
        editor.command(cmd="select", start=6, end=11)
        keys.hot_key()
        wait_for("the panel", lambda: "Selected: brave" in panel_labels())
        keys.ask("bold")
        wait_for("an answer", answer_ready)
        start = time.monotonic()
        keys.tap_return()
        wait_for("the answer in the editor", lambda: editor.command(cmd="get")["text"] != "Hello brave world",
                 interval=0.002)
        out.append((time.monotonic() - start) * 1000)
        wait_for("the panel to close", lambda: panel_node() is None)
        time.sleep(0.8)  # the clipboard comes back before the next round
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("source_dir")
    parser.add_argument("--presses", type=int, default=30)
    parser.add_argument("--pastes", type=int, default=10)
    args = parser.parse_args()
    tolvane = os.path.join(BUILD_DIR, "app", "tolvane")
    tmp = tempfile.mkdtemp(prefix="tolvane-wl-bench-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("QT_QPA_PLATFORM", None)
    service = LocalService(os.path.join(BUILD_DIR, "server", "tolvane-server"), tolvane, tmp, env, "ada@example.com")
    subprocess.run(["busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                    "IsEnabled", "b", "true"], env=env, capture_output=True)
    app = subprocess.Popen([tolvane], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    editor = None
    try:
        wait_for("the home window", lambda: app_node() is not None and
                 "ada@example.com · Free" in names(app_node(), Atspi.Role.LABEL), timeout=20)
        editor = Editor(os.path.join(SOURCE_DIR, "tests", "desktop", "target_editor.py"),
                        dict(env, GDK_BACKEND="wayland"))
        editor.command(cmd="set", text="Hello brave world")
        editor.command(cmd="select", start=6, end=11)
        time.sleep(0.5)
        compositor = os.environ.get("TOLVANE_COMPOSITOR", "?")
        # Without fake input for our keys program the hot key cannot be pressed here.
        if not PORTAL and hot_key_figures(compositor, app, tolvane, env, args.presses) != 0:
            return 1
        pastes = paste_latencies(editor, tolvane, env, args.pastes)
        print("%s: paste%s, Return to the answer in the editor, p50 / p95 / max of %d: %.1f / %.1f / %.1f ms" % (
            compositor, " (RemoteDesktop portal)" if PORTAL else "", len(pastes), statistics.median(pastes),
            percentile(pastes, 0.95), max(pastes)))
        return 0
    finally:
        if editor:
            editor.close()
        app.terminate()
        app.wait(5)
        service.close()


if __name__ == "__main__":
    sys.exit(main())
