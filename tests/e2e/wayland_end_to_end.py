#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The tray application end to end in a Wayland session (inside
# tests/support/wayland-session.sh): a native Wayland GTK editor as the target, the real
# `tolvane` on XWayland, a local tolvane-server, keys pressed the way a keyboard presses
# them (tests/support/wayland_keys), the panel read through the accessibility tree and the
# clipboard through wl-paste.
#
#   wayland_end_to_end.py BUILD_DIR SOURCE_DIR
# With TOLVANE_E2E_PORTAL=1 (KWin keeping its permission checks) the application is given
# no fake input: it types through the desktop's RemoteDesktop portal. The panel is then
# opened with `tolvane --panel` and typed into through XTest (it is an XWayland window).
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from tray_driver import (Atspi, stop_all, Editor, LocalService, LoggedTolvane, WaylandKeys, answer_ready, answer_text,  # noqa: E402
                         app_node, names, panel_labels, panel_node, wait_for)

TOLVANE = os.path.join(BUILD_DIR, "app", "tolvane")
SERVER = os.path.join(BUILD_DIR, "server", "tolvane-server")
KEYS = os.path.join(BUILD_DIR, "tests", "support", "wayland_keys")
EDITOR = os.path.join(SOURCE_DIR, "tests", "desktop", "target_editor.py")
QT_EDITOR = os.path.join(BUILD_DIR, "tests", "desktop", "target_editor_qt")
COMPOSITOR = os.environ.get("TOLVANE_COMPOSITOR", "sway")
PORTAL = os.environ.get("TOLVANE_E2E_PORTAL") == "1"
EMAIL = "ada@example.com"
PORTAL_STARTED = r"tolvane\.wayland: synthetic keys through the RemoteDesktop portal$"


def wl_paste():
    out = subprocess.run(["wl-paste", "--no-newline"], capture_output=True, timeout=5)
    return out.stdout.decode() if out.returncode == 0 else None


def wl_copy(text):
    subprocess.run(["wl-copy", "--type", "text/plain", text], check=True, timeout=5)


def compositor_log():
    with open(os.environ["TOLVANE_COMPOSITOR_LOG"], errors="replace") as f:
        return f.read()


def active_windows():
    """(application, window) names of the windows the accessibility tree calls active."""
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        for w in range(app.get_child_count() if app else 0):
            window = app.get_child_at_index(w)
            if window and window.get_state_set().contains(Atspi.StateType.ACTIVE):
                out.append((app.get_name(), window.get_name()))
    return out


class WaylandEndToEnd(LoggedTolvane, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each piece is taken down by a class clean-up registered as it starts, so that a
        # set-up that fails half-way leaves no server or sound daemon behind.
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-wl-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        home = os.path.join(cls.tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", NO_AT_BRIDGE="0")
        env.pop("VORNIK_CONFIG_PATH", None)
        env.pop("QT_QPA_PLATFORM", None)  # the application chooses XWayland itself
        cls.env = env
        cls.keys = WaylandKeys(KEYS, TOLVANE, env, PORTAL)
        cls.procs = []
        cls.service = LocalService(SERVER, TOLVANE, cls.tmp, env, EMAIL)
        cls.addClassCleanup(cls.service.close)
        # Turn the accessibility bus on before the editor starts, as a user's session has it.
        subprocess.run(["busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                        "IsEnabled", "b", "true"], env=env, capture_output=True)
        # A silent microphone: a hold records (and hears nothing).
        cls.start_tolvane(TOLVANE, env)
        cls.addClassCleanup(stop_all, cls.procs)
        wait_for("the home window", lambda: app_node() is not None and
                 "%s · Free" % EMAIL in names(app_node(), Atspi.Role.LABEL), timeout=20)
        # The home window goes; the editor, a native Wayland window, takes the focus.
        cls.editor = Editor(EDITOR, dict(env, GDK_BACKEND="wayland"))
        cls.addClassCleanup(cls.editor.close)

    def test_1_tap_selection_answer_insert(self):
        self.editor.command(cmd="set", text="Hello brave world, see you soon.")
        self.editor.command(cmd="select", start=6, end=11)
        wl_copy("what the user had copied")
        self.keys.hot_key()
        try:
            labels = wait_for("the panel with the selection",
                              lambda: "Selected: brave" in panel_labels() and panel_labels())
        except AssertionError:
            print("panel:", panel_labels(), file=sys.stderr)
            raise
        print("panel:", labels, file=sys.stderr)
        # Named by the program name it gives itself: no window property names a Wayland window.
        self.assertIn("tolvane-target-editor", labels)
        self.keys.ask("make it bold")
        wait_for("an answer", answer_ready)
        answer = answer_text()
        self.assertIn("make it bold", answer)
        if PORTAL:
            # The portal's session opens for the first paste, not before.
            self.assertIsNone(re.search(PORTAL_STARTED, self.app_log_text(), re.MULTILINE))
        self.keys.tap_return()
        wait_for("the panel to close", lambda: panel_node() is None)
        expected = "Hello " + answer + " world, see you soon."
        try:
            wait_for("the answer in the editor", lambda: self.editor.command(cmd="get")["text"] == expected)
        except AssertionError:
            print("editor:", self.editor.command(cmd="get"), "active:", active_windows(), file=sys.stderr)
            raise
        wait_for("the clipboard to come back", lambda: wl_paste() == "what the user had copied")
        if PORTAL:
            self.assertIsNotNone(re.search(PORTAL_STARTED, self.app_log_text(), re.MULTILINE))
        if COMPOSITOR == "kwin":
            # KWin gives the focus back by a script of ours (KWin 5 and KWin 6 name its
            # calls differently); its print() says it found the editor's window.
            activated = "tolvane-activate: activated a window of process %d" % self.editor.proc.pid
            try:
                wait_for("KWin's log to say the editor was activated", lambda: activated in compositor_log())
            except AssertionError:
                print("KWin's script lines:", [l for l in compositor_log().splitlines() if l.startswith("js:")],
                      file=sys.stderr)
                raise

    def test_3_native_qt_editor(self):
        """The same flow into a Qt program on Qt's Wayland platform."""
        plugins = subprocess.run(["/usr/bin/python3", "-c", "import glob; print(bool(glob.glob("
                                  "'/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so')))"],
                                 capture_output=True, text=True).stdout.strip()
        if plugins != "True":
            self.skipTest("no Qt Wayland platform plugin (qt6-wayland)")
        qt = Editor(QT_EDITOR, dict(self.env, QT_QPA_PLATFORM="wayland"))
        try:
            qt.command(cmd="set", text="Hello brave world, see you soon.")
            qt.command(cmd="select", start=6, end=11)
            # A Qt program starting its accessibility loads the machine for a moment; a tap
            # pressed then reaches sway as two commands far enough apart to count as a hold
            # (seen once in CI). Press once the editor is on the accessibility bus and idle.
            wait_for("the Qt editor on the accessibility bus",
                     lambda: "tolvane-target-editor-qt" in [a for a, _ in active_windows()], timeout=20)
            time.sleep(1.0)
            wl_copy("copied before the Qt round")
            self.keys.hot_key()
            labels = wait_for("the panel with the Qt editor's selection",
                              lambda: "Selected: brave" in panel_labels() and panel_labels())
            print("panel:", labels, file=sys.stderr)
            self.keys.ask("make it bold")
            wait_for("an answer", answer_ready)
            answer = answer_text()
            self.keys.tap_return()
            wait_for("the panel to close", lambda: panel_node() is None)
            expected = "Hello " + answer + " world, see you soon."
            try:
                wait_for("the answer in the Qt editor", lambda: qt.command(cmd="get")["text"] == expected)
            except AssertionError:
                print("qt editor:", qt.command(cmd="get"), "active:", active_windows(), file=sys.stderr)
                raise
            wait_for("the clipboard to come back", lambda: wl_paste() == "copied before the Qt round")
        finally:
            qt.close()

    def test_2_hold_gives_press_and_release(self):
        if not self.microphone:
            self.skipTest("no pulseaudio")
        if PORTAL:
            self.skipTest("the hold is tested through KWin's shortcuts without the portal")
        self.editor.command(cmd="set", text="")
        # One process holds the keys: a virtual keyboard that goes away lets go of them.
        hold = subprocess.Popen([KEYS, "down:alt", "down:space", "sleep:2000", "up:space", "up:alt"])
        try:
            wait_for("the listening panel", lambda: "Listening" in panel_labels(), timeout=5)
            self.assertIsNone(hold.poll(), "the panel listened only after the keys were let go")
        except AssertionError:
            print("held, panel:", panel_labels(), file=sys.stderr)
            raise
        finally:
            hold.wait(10)
        # The release ends the recording: the panel leaves "Listening".
        wait_for("the release", lambda: "Listening" not in panel_labels(), timeout=5)
        # A press while the panel is open closes it.
        if panel_node() is not None:
            self.keys.hot_key()
            wait_for("the panel to close", lambda: panel_node() is None)


def remote_desktop_portal():
    """True when the session's desktop portal offers RemoteDesktop (asking starts it)."""
    out = subprocess.run(["busctl", "--user", "introspect", "org.freedesktop.portal.Desktop",
                          "/org/freedesktop/portal/desktop"], capture_output=True, text=True, timeout=30)
    return "org.freedesktop.portal.RemoteDesktop" in out.stdout


if __name__ == "__main__":
    if PORTAL and not remote_desktop_portal():
        # KDE's RemoteDesktop portal of Plasma 6 needs KWin's screen casting, which needs
        # OpenGL: a headless KWin composites without it, and the portal then offers no
        # RemoteDesktop at all. Skipped (77), which ctest counts and test.sh names.
        print("skipped: the desktop portal offers no RemoteDesktop interface here (Plasma 6's needs KWin's "
              "screen casting, which needs OpenGL)", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
