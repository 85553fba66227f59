#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The tray application end to end, the way a user meets it: a real X display with a
# window manager, the accessibility bus, a tray, a local tolvane-server, the GTK target
# editor and the real `tolvane`, driven with synthetic keys (XTest) and read back through
# the accessibility tree, the editor's text and the clipboard.
#
#   tray_end_to_end.py BUILD_DIR SOURCE_DIR      (inside tests/support/desktop-session.sh)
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
from tray_driver import (Atspi, stop_all, Editor, LocalService, Microphone, answer_ready, answer_text, app_node,  # noqa: E402
                         clipboard, key, names, panel_labels, panel_node, type_text, wait_for)

TOLVANE = os.path.join(BUILD_DIR, "app", "tolvane")
SERVER = os.path.join(BUILD_DIR, "server", "tolvane-server")
EDITOR = os.path.join(SOURCE_DIR, "tests", "desktop", "target_editor.py")
EMAIL = "ada@example.com"


class TrayEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-e2e-")
        home = os.path.join(cls.tmp, "home")
        os.makedirs(home)
        cls.config = os.path.join(home, ".fennick", "config.json")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        env.pop("VORNIK_CONFIG_PATH", None)
        # Dictation with the Whisper model the build's hub cache holds (the CMake fixture
        # whisper_tiny_model fetches it), chosen in the settings as a user chooses it;
        # without it PocketSphinx answers.
        cls.whisper = None
        model = os.environ.get("TOLVANE_E2E_WHISPER_MODEL")
        cache = os.environ.get("HF_HUB_CACHE")
        if model and cache and os.path.isdir(os.path.join(cache, "models--" + model.replace("/", "--"), "snapshots")):
            cls.whisper = model
            os.makedirs(os.path.join(home, ".config", "Tolvane"))
            with open(os.path.join(home, ".config", "Tolvane", "Tolvane.ini"), "w") as f:
                f.write("[speech]\nmodel=%s\n" % model)
        cls.env = env
        cls.procs = []
        cls.service = LocalService(SERVER, TOLVANE, cls.tmp, env, EMAIL)
        if shutil.which("trayer"):
            cls.procs.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                               "pixel", "--width", "120", "--height", "28"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.microphone = Microphone(cls.tmp, env) if shutil.which("pulseaudio") else None
        cls.editor = Editor(EDITOR, env)
        cls.app_log = open(os.path.join(cls.tmp, "tolvane.log"), "w")
        cls.app = subprocess.Popen([TOLVANE], env=env, stdout=cls.app_log, stderr=subprocess.STDOUT)
        cls.procs.append(cls.app)
        # The home window opens at launch; the account check fills its first row.
        wait_for("the home window", lambda: app_node() is not None and
                 "%s · Free" % EMAIL in names(app_node(), Atspi.Role.LABEL), timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.editor.close()
        if cls.microphone:
            cls.microphone.close()
        stop_all(cls.procs)
        cls.service.close()
        cls.app_log.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # Every case starts with the panel closed and the editor in front.
        self.back_to_the_editor()

    def back_to_the_editor(self):
        if panel_node() is not None:
            key("Escape")
            wait_for("the panel to close", lambda: panel_node() is None)
        self.editor.command(cmd="present")
        time.sleep(0.3)

    def reopen_panel(self):
        """Escape, the editor in front again, and the key once more."""
        self.back_to_the_editor()
        key("alt+space")
        wait_for("the panel", lambda: panel_node() is not None)

    def ask_and_wait_for_answer(self, request):
        type_text(request)
        key("Return")
        wait_for("an answer", answer_ready)
        return answer_text()

    def test_1_tap_selection_answer_insert(self):
        self.editor.command(cmd="set", text="Hello brave world, see you soon.")
        self.editor.command(cmd="select", start=6, end=11)
        self.editor.command(cmd="clip_text", text="what the user had copied")
        key("alt+space")
        labels = wait_for("the panel with the selection", lambda: "Selected: brave" in panel_labels() and panel_labels())
        self.assertIn("Tolvane", labels)
        answer = self.ask_and_wait_for_answer("make it bold")
        self.assertIn("make it bold", answer)
        key("Return")
        wait_for("the panel to close", lambda: panel_node() is None)
        expected = "Hello " + answer + " world, see you soon."
        wait_for("the answer in the editor", lambda: self.editor.command(cmd="get")["text"] == expected)
        wait_for("the clipboard to come back", lambda: clipboard() == "what the user had copied")

    def test_2_press_while_answer_shown_closes(self):
        self.editor.command(cmd="set", text="")
        key("alt+space")
        wait_for("the panel", lambda: panel_node() is not None)
        self.ask_and_wait_for_answer("hello")
        key("alt+space")
        wait_for("the panel to close", lambda: panel_node() is None)
        time.sleep(0.5)
        self.assertIsNone(panel_node(), "the release after the closing press opened the panel again")

    def test_3_reply_to_clipboard(self):
        self.editor.command(cmd="set", text="")
        self.editor.command(cmd="clip_text", text="Can we meet Thursday?")
        key("alt+shift+space")
        wait_for("the reply box", lambda: any(l.startswith("Replying to: Can we meet Thursday?") for l in panel_labels()))
        self.assertIn("Reply ⏎", names(panel_node(), Atspi.Role.PUSH_BUTTON))
        key("Return")
        wait_for("a drafted reply", answer_ready)
        # The empty request was sent as the standard reply request, and is shown quoted.
        self.assertIn("\u201cWrite my reply to this message\u201d", panel_labels())
        key("alt+shift+space")
        wait_for("the panel to close", lambda: panel_node() is None)

    def test_3b_hold_to_dictate(self):
        if not self.microphone:
            self.skipTest("no pulseaudio")
        wav = os.path.join(self.tmp, "request.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", wav + ".22k.wav", "make this shorter please"], check=True)
        subprocess.run(["sox", "-R", wav + ".22k.wav", "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        self.editor.command(cmd="set", text="Notes: ")
        self.editor.command(cmd="caret", at=7)
        subprocess.run(["xdotool", "keydown", "alt", "keydown", "space"], check=True)
        try:
            wait_for("the listening panel", lambda: "Listening" in panel_labels(), timeout=5)
            seconds = self.microphone.say(wav)
            time.sleep(seconds)
            # Let go once the words show, as a user would: on a loaded machine the
            # recogniser may lag behind the audio by more than the release waits.
            wait_for("the live transcript",
                     lambda: any(l.startswith("\u201c") for l in panel_labels()), timeout=15)
        finally:
            subprocess.run(["xdotool", "keyup", "space", "keyup", "alt"], check=True)
        # The release sends what was heard; a dictated answer is inserted by itself.
        # A request of the command grammar, which the recogniser decodes exactly when it
        # keeps up; on a loaded machine the release may come before its last words, so any
        # words heard show that the recording reached it.
        try:
            text = wait_for("the dictated answer in the editor",
                            lambda: re.match(r"Notes: You asked: \S", self.editor.command(cmd="get")["text"])
                            and self.editor.command(cmd="get")["text"], timeout=15)
        except AssertionError:
            print("panel:", panel_labels(), "editor:", self.editor.command(cmd="get"), file=sys.stderr)
            raise
        print("dictated and inserted:", text, file=sys.stderr)
        if self.whisper:
            # Whisper writes sentences (PocketSphinx lower-case words without punctuation).
            self.assertRegex(text, r"^Notes: You asked: Make this shorter,? please\.")
        wait_for("the panel to close", lambda: panel_node() is None)

    def click_tray_icon(self):
        """Clicks our icon in the tray; the menu opens with the keyboard in it."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        icon = None
        for line in tree.splitlines():
            m = re.search(r'"Tolvane": \("tolvane" "tolvane"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
            if m and int(m.group(1)) < 64 and int(m.group(2)) < 64:
                icon = tuple(int(v) for v in m.groups())
        self.assertIsNotNone(icon, "no tray icon embedded in the tray")
        w, h, x, y = icon
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)
        time.sleep(0.5)

    def test_3c_quick_action_key_and_up_after_escape(self):
        self.editor.command(cmd="set", text="Their going to the meeting.")
        self.editor.command(cmd="select", start=0, end=5)
        key("alt+space")
        wait_for("the quick actions", lambda: panel_node() is not None and
                 "1  Fix spelling and grammar" in names(panel_node(), Atspi.Role.PUSH_BUTTON))
        # The number alone sends the action's request.
        key("1")
        wait_for("an answer", answer_ready)
        self.assertIn("Fix the spelling and grammar", answer_text())
        self.reopen_panel()
        answer = self.ask_and_wait_for_answer("make it formal")
        self.assertIn("make it formal", answer)
        # Opened again, Up brings back the typed request (not the quick action).
        self.reopen_panel()
        time.sleep(0.3)
        key("Up")
        key("Return")
        wait_for("an answer", answer_ready)
        self.assertIn("make it formal", answer_text())
        key("Escape")
        wait_for("the panel to close", lambda: panel_node() is None)

    def test_4_sign_out_from_the_tray_menu(self):
        if not shutil.which("trayer"):
            self.skipTest("no tray")
        self.click_tray_icon()
        # Menus are not in the accessibility tree; walk up from the bottom: Quit Tolvane,
        # the accessibility item, Sign out.
        key("Up", "Up", "Up", "Return")
        wait_for("the sign-in window", lambda: "Sign in to Tolvane" in names(app_node()))
        wait_for("the configuration to be removed", lambda: not os.path.exists(self.config))
        wait_for("the home window to show the sign-out", lambda: "Not signed in" in names(app_node(), Atspi.Role.LABEL))

    def test_5_configuration_changed_behind_the_back(self):
        # A sign-in from the command line reaches the running application...
        self.service.sign_in(self.env)
        wait_for("the home window to show the account",
                 lambda: "%s \u00b7 Free" % EMAIL in names(app_node(), Atspi.Role.LABEL), timeout=8)
        # ... and so does a configuration file deleted by another program.
        os.remove(self.config)
        wait_for("the home window to show the sign-out",
                 lambda: "Not signed in" in names(app_node(), Atspi.Role.LABEL), timeout=8)

if __name__ == "__main__":
    unittest.main(verbosity=2)
