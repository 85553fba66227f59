#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The tray application end to end on a headless GNOME Shell (inside
# tests/support/gnome-session.sh): a native gnome-text-editor as the target, the real
# `tolvane` on XWayland with the custom shortcuts its home window adds, keys pressed
# through mutter's remote desktop (tests/support/mutter_keys.py), the RemoteDesktop
# portal's dialog answered through the accessibility tree, the clipboard read on XWayland.
#
#   gnome_end_to_end.py BUILD_DIR SOURCE_DIR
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
from tray_driver import (Atspi, clipboard, stop_all, LocalService, LoggedTolvane, answer_ready, answer_text, app_node,  # noqa: E402
                         names, nodes, panel_labels, panel_node, showing, wait_for)

TOLVANE = os.path.join(BUILD_DIR, "app", "tolvane")
SERVER = os.path.join(BUILD_DIR, "server", "tolvane-server")
MUTTER_KEYS = os.path.join(SOURCE_DIR, "tests", "support", "mutter_keys.py")
EMAIL = "ada@example.com"
TEXT = "Hello brave world, see you soon."
# GTK 4 and at-spi2-core 2.56 say "button" where older ones say "push button".
BUTTONS = tuple(getattr(Atspi.Role, r) for r in ("PUSH_BUTTON", "BUTTON") if hasattr(Atspi.Role, r))


class Keyboard:
    """The virtual keyboard of the whole test: without it the headless seat has none."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", MUTTER_KEYS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def run(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise AssertionError("keys %r: %s" % (line, answer))

    def combo(self, keys, hold_ms=0):
        names_ = keys.split()
        downs = " ".join("down:" + k for k in names_)
        ups = " ".join("up:" + k for k in reversed(names_))
        self.run(downs + (" sleep:%d " % hold_ms if hold_ms else " ") + ups)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)


def xclip_in(text):
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text.encode(), check=True, timeout=5)


def application(name_part):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and name_part in (app.get_name() or ""):
            return app
    return None


def window_of(name_part):
    """The showing window of the program named `name_part`, if any."""
    app = application(name_part)
    windows = [app.get_child_at_index(i) for i in range(app.get_child_count())] if app else []
    return next((w for w in windows if w and showing(w)), None)


def portal_dialog():
    """The showing window of the desktop portal (GNOME's backend draws its dialogs)."""
    return window_of("xdg-desktop-portal-gnome")


def portal_dialog_buttons():
    # GTK 4.8 calls no widget below a window showing: the window's state tells.
    dialog = portal_dialog()
    return {n.get_name(): n for n in nodes(dialog) if n.get_role() in BUTTONS} if dialog else {}


def press(node):
    action = node.get_action_iface()
    assert action is not None and action.get_n_actions() > 0, "no action on " + node.get_name()
    action.do_action(0)


def home_button(title):
    app = app_node()
    for n in nodes(app) if app else []:
        if n.get_role() in BUTTONS and n.get_name() == title and showing(n):
            return n
    return None


def home_labels():
    return names(app_node(), Atspi.Role.LABEL)


class GnomeEndToEnd(LoggedTolvane, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-gnome-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # The session's own home (gnome-session.sh): GNOME's settings live there, where
        # gsd-media-keys reads the shortcuts the home window adds.
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", NO_AT_BRIDGE="0")
        env.pop("VORNIK_CONFIG_PATH", None)
        env.pop("QT_QPA_PLATFORM", None)
        cls.env = env
        cls.procs = []
        cls.addClassCleanup(stop_all, cls.procs)
        cls.service = LocalService(SERVER, TOLVANE, cls.tmp, env, EMAIL)
        cls.addClassCleanup(cls.service.close)
        subprocess.run(["busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                        "IsEnabled", "b", "true"], env=env, capture_output=True)
        cls.keys = Keyboard(env)
        cls.addClassCleanup(cls.keys.close)
        # GNOME Shell starts in the overview, where no window has the keyboard: leave it.
        cls.keys.run("tap:escape")
        wait_for("the overview to close", lambda: "false" in subprocess.run(
            ["busctl", "--user", "get-property", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
             "OverviewActive"], capture_output=True, text=True, env=env).stdout)
        # Installed as a package installs it: GNOME 48's portal names (and lets bind
        # shortcuts) only a program whose desktop entry it finds.
        applications = os.path.join(env.get("XDG_DATA_HOME", os.path.join(env["HOME"], ".local", "share")),
                                    "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(SOURCE_DIR, "shell", "org.tolvane.Tolvane.desktop")) as f:
            entry = f.read().replace("Exec=tolvane %u", "Exec=%s %%u" % TOLVANE)
        with open(os.path.join(applications, "org.tolvane.Tolvane.desktop"), "w") as f:
            f.write(entry)
        # Tolvane's own setting stays Alt+Space, as for a new user: GNOME keeps that for
        # its window menu, so the keys are Ctrl+Alt+Space here on every GNOME.
        cls.start_tolvane(TOLVANE, env)
        wait_for("the home window", lambda: app_node() is not None and
                 "%s · Free" % EMAIL in home_labels(), timeout=20)
        cls.portal_shortcuts = False
        cls.ask_keys = "ctrl alt space"
        if "hot keys through the GlobalShortcuts portal" in cls.app_log_text():
            # GNOME 48: its Settings ask to add our two shortcuts (tap and hold); until the
            # answer the hot-key row says it waits, and a refusal falls back to the custom
            # shortcuts without a restart.
            dialog = wait_for("GNOME's “Add Keyboard Shortcuts”", lambda: window_of(
                "gnome-control-center-global-shortcuts-provider"), timeout=15)
            cls.assertIn(cls, "Waiting for you to confirm the shortcuts in the desktop's dialog", home_labels())
            cls.answer_dialog(dialog, "Add")
            bound = "The desktop's global shortcuts: tap to type · hold to talk"
            wait_for("the portal's answer", lambda: bound in home_labels() or
                     "GlobalShortcuts portal not used" in cls.app_log_text(), timeout=15)
            cls.portal_shortcuts = bound in home_labels()
            if cls.portal_shortcuts:
                # Offered Ctrl+Alt+Space, off the window menu; the row names the keys GNOME
                # reports, and where to change them, since only GNOME can.
                wait_for("the keys GNOME bound", lambda: "Hotkey Ctrl+Alt+Space" in home_labels())
                cls.assertIn(cls, "Global Shortcuts", " ".join(home_labels()))
                cls.assertIsNone(cls, home_button("Change…"))
            if not cls.portal_shortcuts:
                print("note: GNOME's shortcuts portal did not bind them here; custom shortcuts instead",
                      file=sys.stderr)
        if not cls.portal_shortcuts:
            # GNOME 43-47 keep Alt+Space for the window menu: the hot-key row offers the
            # custom shortcuts.
            add = wait_for("the hot-key row's “Add shortcut…”", lambda: home_button("Add shortcut…"))
            press(add)
            wait_for("the shortcut in GNOME's settings", lambda: "tolvane" in subprocess.run(
                ["gsettings", "get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"],
                capture_output=True, text=True, env=env).stdout)
        # The home window goes (Alt+F4, as a user closes it); the editor takes the focus.
        cls.keys.run("down:alt tap:f4 up:alt")
        wait_for("the home window to close", lambda: "%s · Free" % EMAIL not in home_labels())
        cls.file = os.path.join(cls.tmp, "note.txt")
        with open(cls.file, "w") as f:
            f.write(TEXT)
        cls.editor = subprocess.Popen(["gnome-text-editor", "--standalone", cls.file], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.procs.append(cls.editor)
        wait_for("the editor's text", lambda: cls.editor_text() == TEXT, timeout=20)

    @staticmethod
    def editor_view():
        app = application("gnome-text-editor") or application("Text Editor")
        # GTK 4.8 marks no node of it "showing".
        for n in nodes(app) if app else []:
            if n.get_role() == Atspi.Role.TEXT and n.get_state_set().contains(Atspi.StateType.EDITABLE):
                return n
        return None

    @classmethod
    def editor_text(cls):
        view = cls.editor_view()
        try:
            return Atspi.Text.get_text(view, 0, -1) if view else None
        except Exception:
            return None

    def typing_started(self):
        return re.search(r"tolvane\.wayland: synthetic keys through the RemoteDesktop portal$", self.app_log_text(),
                         re.MULTILINE) is not None

    def select_brave(self):
        """Caret to the start, then "brave" selected word-wise, as a user does."""
        self.keys.run("down:ctrl tap:home up:ctrl")
        self.keys.run("down:ctrl tap:right tap:right down:shift tap:left up:shift up:ctrl")
        view = self.editor_view()
        wait_for("“brave” selected in the editor", lambda: view and Atspi.Text.get_n_selections(view) == 1 and
                 Atspi.Text.get_text(view, *self.selection_range(view)) == "brave")

    @staticmethod
    def selection_range(view):
        r = Atspi.Text.get_selection(view, 0)
        return r.start_offset, r.end_offset

    @classmethod
    def activate(cls, dialog):
        """GNOME gives a window that opens over another program's no focus: Alt+Tab to it."""
        def active():
            return dialog.get_state_set().contains(Atspi.StateType.ACTIVE)
        for combo in ("tab", "escape", "tab", "escape", "tab"):
            if active():
                return
            cls.keys.run("down:alt tap:%s up:alt" % combo)
            deadline = time.monotonic() + 1.0
            while not active() and time.monotonic() < deadline:
                time.sleep(0.05)
        if not active():
            raise AssertionError("the dialog never had the focus")

    @classmethod
    def tab_to(cls, dialog, what, match):
        for _ in range(12):
            if any(n.get_state_set().contains(Atspi.StateType.FOCUSED) and match(n) for n in nodes(dialog)):
                return
            cls.keys.run("tap:tab")
            time.sleep(0.1)
        raise AssertionError("%s never had the focus" % what)

    @classmethod
    def answer_dialog(cls, dialog, button):
        """Presses `button` of `dialog` with the keyboard."""
        cls.activate(dialog)
        cls.tab_to(dialog, "“%s”" % button,
                   lambda n: n.get_role() in BUTTONS and (n.get_name() or "").split()[-1:] == [button])
        cls.keys.run("tap:space")
        wait_for("the dialog to close", lambda: not showing(dialog))

    def allow_in_dialog(self, dialog, buttons):
        """Answers GNOME's "Remote desktop" dialog with the keyboard, as a user does (GTK 4.8
        performs no accessibility action on its buttons): "Allow remote interaction" is
        ticked first, which makes "Share" usable; Tab to each, Space. GNOME 48 has a
        "Remember this selection" box before it, left as it is."""
        # GTK 4.8 names a button by its mnemonic label and its label: "_Share Share".
        share = [b for name, b in buttons.items() if name.split()[-1] == "Share"]
        self.assertTrue(share, sorted(buttons))
        share = share[0]

        self.activate(dialog)

        def tab_to(what, match):
            self.tab_to(dialog, what, match)
        tab_to("“Allow remote interaction”", lambda n: (n.get_name() or "").lower() == "allow remote interaction")
        self.keys.run("tap:space")
        try:
            wait_for("“Share” to be usable", lambda: share.get_state_set().contains(Atspi.StateType.SENSITIVE))
        except AssertionError:
            for n in nodes(dialog):
                print("dialog:", n.get_role_name(), repr(n.get_name()),
                      [Atspi.StateType(x).value_nick for x in n.get_state_set().get_states()], file=sys.stderr)
            raise
        tab_to("“Share”", lambda n: n == share)
        self.keys.run("tap:space")
        wait_for("the dialog to close", lambda: not portal_dialog_buttons())

    def open_panel(self, hold_ms=0):
        def with_selection():
            return "Selected: brave" in panel_labels() and panel_labels()
        self.keys.combo(self.ask_keys, hold_ms)
        try:
            return wait_for("the panel with the selection", with_selection, timeout=4)
        except AssertionError:
            labels = panel_labels()
            print("panel:", labels, file=sys.stderr)
            if "Text Editor" not in labels:
                raise
        # The application is named but its selection not read: reading GTK 4.8's tree
        # (which calls no widget showing) can outlast the accessibility lookup's 100 ms on
        # a loaded machine. Said, and pressed once more, so the cases here test the keys.
        print("note: the selection of the editor was not read in time; pressing again", file=sys.stderr)
        self.close_panel()
        time.sleep(1.0)
        self.keys.combo(self.ask_keys, hold_ms)
        try:
            return wait_for("the panel with the selection", with_selection)
        except AssertionError:
            print("panel:", panel_labels(), file=sys.stderr)
            raise

    def close_panel(self):
        if panel_node() is not None:
            self.keys.run("tap:escape")
            wait_for("the panel to close", lambda: panel_node() is None)

    def test_1_dialog_at_first_paste_then_answer_typed_in(self):
        # Nothing was asked at start: no dialog, no session.
        self.assertEqual(portal_dialog_buttons(), {})
        self.assertFalse(self.typing_started())
        self.select_brave()
        xclip_in("what the user had copied")
        labels = self.open_panel()
        print("panel:", labels, file=sys.stderr)
        self.assertEqual(portal_dialog_buttons(), {})
        self.keys.run("type:make it bold")
        self.keys.run("tap:return")
        wait_for("an answer", answer_ready)
        answer = answer_text()
        self.assertIn("make it bold", answer)
        self.keys.run("tap:return")
        # Now, and only now, the desktop asks; the panel says what it waits for.
        buttons = wait_for("the desktop's dialog", portal_dialog_buttons, timeout=15)
        print("dialog buttons:", sorted(buttons), file=sys.stderr)
        self.assertIn("Allow typing in the desktop's dialog", panel_labels())
        self.allow_in_dialog(portal_dialog(), buttons)
        wait_for("the panel to close", lambda: panel_node() is None)
        expected = "Hello " + answer + " world, see you soon."
        try:
            wait_for("the answer in the editor", lambda: self.editor_text() == expected)
        except AssertionError:
            print("editor:", self.editor_text(), file=sys.stderr)
            raise
        wait_for("the clipboard to come back", lambda: clipboard() == "what the user had copied")
        self.assertTrue(self.typing_started())
        # Back to the text for the next cases.
        self.keys.run("down:ctrl tap:z up:ctrl")
        wait_for("the editor's text again", lambda: self.editor_text() == TEXT)

    def test_2_second_press_closes(self):
        self.select_brave()
        self.open_panel()
        time.sleep(1.0)  # past GNOME's key repeat: a second press, not a repeat
        self.keys.combo(self.ask_keys)
        wait_for("the panel to close", lambda: panel_node() is None)
        # Nothing half-done is kept: the next press (past the repeat time) captures afresh.
        time.sleep(1.0)
        self.open_panel()
        self.assertTrue(any("Text Editor" in l or "gnome-text-editor" in l for l in panel_labels()), panel_labels())
        self.close_panel()

    def test_3_hold_does_not_blank_the_panel(self):
        """A 1 s hold: on GNOME 48 (its shortcuts portal reports the release) the panel
        listens while the keys are down and the release ends the recording; on GNOME 43-47
        (a custom shortcut, which GNOME runs again while held) the panel opens once and
        keeps its capture."""
        if self.portal_shortcuts:
            return self.hold_to_talk()
        self.select_brave()
        before = self.app_log_text().count("repeated by a held shortcut")
        labels = self.open_panel(hold_ms=1000)
        time.sleep(0.5)
        labels = panel_labels()
        print("panel after a 1 s hold:", labels, file=sys.stderr)
        self.assertIn("Selected: brave", labels)
        print("repeats taken as one press:", self.app_log_text().count("repeated by a held shortcut") - before,
              file=sys.stderr)
        self.close_panel()

    def hold_to_talk(self):
        """Held: the panel listens to the words said; released: what was heard is sent and
        the answer replaces the selection."""
        if not self.microphone:
            self.skipTest("no pulseaudio: no microphone to listen to")
        wav = os.path.join(self.tmp, "request.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", wav + ".22k.wav", "make this shorter please"], check=True)
        subprocess.run(["sox", "-R", wav + ".22k.wav", "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        self.select_brave()
        names_ = self.ask_keys.split()
        self.keys.run(" ".join("down:" + k for k in names_))
        try:
            wait_for("the listening panel", lambda: "Listening" in panel_labels(), timeout=5)
            time.sleep(self.microphone.say(wav))
            # Let go once the words show: on a loaded machine the recogniser lags behind.
            wait_for("the live transcript", lambda: any(l.startswith("\u201c") for l in panel_labels()), timeout=15)
            self.assertIn("Listening", panel_labels())  # still, while held
        except AssertionError:
            print("held, panel:", panel_labels(), file=sys.stderr)
            raise
        finally:
            self.keys.run(" ".join("up:" + k for k in reversed(names_)))
        try:
            text = wait_for("the dictated answer in the editor", lambda: re.match(
                r"Hello You asked: \S.* world, see you soon\.$", self.editor_text() or "") and self.editor_text(),
                timeout=15)
        except AssertionError:
            print("panel:", panel_labels(), "editor:", self.editor_text(), file=sys.stderr)
            raise
        print("dictated and inserted:", text, file=sys.stderr)
        wait_for("the panel to close", lambda: panel_node() is None)
        self.keys.run("down:ctrl tap:z up:ctrl")
        wait_for("the editor's text again", lambda: self.editor_text() == TEXT)

    def test_4_second_start(self):
        """The next start: GNOME 48 binds the shortcuts it was allowed without its dialog,
        GNOME 43-47 still has the custom shortcuts; the keys work, and an answer goes in
        (GNOME 43 asks for typing again, GNOME 48 kept the permission)."""
        way = "hot keys through the GlobalShortcuts portal" if self.portal_shortcuts else \
            "GlobalShortcuts portal not used"
        before = self.app_log_text().count(way)
        self.app.terminate()
        self.app.wait(10)
        self.start_tolvane(TOLVANE, self.env, again=True)
        wait_for("the second start's hot keys", lambda: self.app_log_text().count(way) > before, timeout=20)
        # The start shows the home window, named with the keys GNOME kept; closed, the editor
        # has the focus again.
        wait_for("the home window", lambda: app_node() is not None and "%s · Free" % EMAIL in home_labels(),
                 timeout=20)
        wait_for("the keys GNOME kept", lambda: "Hotkey Ctrl+Alt+Space" in home_labels())
        if self.portal_shortcuts:
            self.assertIn("The desktop's global shortcuts: tap to type · hold to talk", home_labels())
            self.assertIsNone(window_of("gnome-control-center-global-shortcuts-provider"), "asked again")
        else:
            self.assertIsNone(home_button("Add shortcut…"))
        self.keys.run("down:alt tap:f4 up:alt")
        wait_for("the home window to close", lambda: "%s · Free" % EMAIL not in home_labels())
        self.select_brave()
        self.open_panel()
        # And an answer goes in: typing asks again only where GNOME kept no permission.
        self.keys.run("type:make it bold")
        self.keys.run("tap:return")
        wait_for("an answer", answer_ready)
        answer = answer_text()
        self.keys.run("tap:return")
        asked = wait_for("the panel to close or the desktop's dialog",
                         lambda: portal_dialog_buttons() or panel_node() is None, timeout=15)
        print("typing after the second start:", "asked again" if isinstance(asked, dict) else "kept", file=sys.stderr)
        if isinstance(asked, dict):
            self.allow_in_dialog(portal_dialog(), asked)
        wait_for("the answer in the editor", lambda: self.editor_text() == "Hello " + answer + " world, see you soon.")
        self.keys.run("down:ctrl tap:z up:ctrl")
        wait_for("the editor's text again", lambda: self.editor_text() == TEXT)

    def test_5_indicator_stop_then_allow_typing(self):
        """GNOME's indicator in the top bar ends the session; Tolvane does not open it again
        by itself, the home window says so and its "Allow typing…" asks again. Last: the stop
        ends the test keyboard's session in the middle of its click, and GNOME fires no
        shortcut pressed on the keyboard that takes over."""
        if not self.typing_started():
            self.skipTest("no RemoteDesktop session (the first case failed)")
        stop = wait_for("the top bar's remote-access indicator", lambda: next(
            (n for n in nodes(application("gnome-shell")) if n.get_name() == "Stop Screen Sharing" and showing(n)),
            None))
        # St draws no action for it: clicked with the pointer, where the shell says it is.
        box = stop.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        self.keys.run("click:%d,%d" % (box.x + box.width // 2, box.y + box.height // 2))
        wait_for("the session to end", lambda: "remote-control session was ended" in self.app_log_text())
        subprocess.run([TOLVANE], env=self.env, check=True, timeout=20)  # brings the home window back
        stopped = wait_for("the home window to say typing was stopped",
                           lambda: [l for l in home_labels() if "you stopped Tolvane typing" in l])
        print("home:", stopped, file=sys.stderr)
        time.sleep(1.0)
        self.assertEqual(portal_dialog_buttons(), {}, "asked again behind the user's back")
        press(wait_for("“Allow typing…”", lambda: home_button("Allow typing…")))
        # GNOME 43 (portal version 1) asks again; GNOME 48 may take the kept permission
        # back without a question (a restore token).
        works = wait_for("the desktop's dialog or typing back", lambda: portal_dialog_buttons() or
                         "Can read your selection and paste" in home_labels(), timeout=15)
        if isinstance(works, dict):
            self.allow_in_dialog(portal_dialog(), works)
        wait_for("the home window to say typing works",
                 lambda: "Can read your selection and paste" in home_labels())
        self.assertIsNone(home_button("Allow typing…"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
