#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The tray application end to end, the way a user meets it: a real X display with a
# window manager, the accessibility bus, a tray, a local tolvane-server, the GTK target
# editor and the real `tolvane`, driven with synthetic keys (XTest) and read back through
# the accessibility tree, the editor's text and the clipboard.
#
#   tray_end_to_end.py BUILD_DIR SOURCE_DIR      (inside tests/support/desktop-session.sh)
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
TOLVANE = os.path.join(BUILD_DIR, "app", "tolvane")
SERVER = os.path.join(BUILD_DIR, "server", "tolvane-server")
EDITOR = os.path.join(SOURCE_DIR, "tests", "desktop", "target_editor.py")
PASSWORD = "correct horse battery"
EMAIL = "ada@example.com"
WAIT = 10.0


def wait_for(what, probe, timeout=WAIT, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def key(*combos):
    for combo in combos:
        subprocess.run(["xdotool", "key", "--clearmodifiers", combo], check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


def clipboard():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=5)
    return out.stdout.decode() if out.returncode == 0 else None


class Microphone:
    """A PulseAudio server whose default source is a pipe we write 16 kHz mono samples to:
    silence, or a spoken phrase while the hot key is held."""

    RATE = 16000

    def __init__(self, folder, env):
        import threading
        self.fifo = os.path.join(folder, "mic.fifo")  # made by the pipe source
        self.log = open(os.path.join(folder, "pulseaudio.log"), "w")
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
             "--load=module-native-protocol-unix",
             "--load=module-null-sink sink_name=speaker",
             "--load=module-pipe-source source_name=mic file=%s format=s16le rate=%d channels=1" % (self.fifo, self.RATE)],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("the pulseaudio pipe source", lambda: os.path.exists(self.fifo))
        self.pipe = open(self.fifo, "wb", buffering=0)
        self.pending = b""
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()
        wait_for("the pulseaudio source", lambda: subprocess.run(
            ["pactl", "set-default-source", "mic"], env=env, capture_output=True).returncode == 0)

    def _pump(self):
        chunk = self.RATE // 50 * 2  # 20 ms of 16-bit samples
        while self.running:
            with self.lock:
                data, self.pending = self.pending[:chunk], self.pending[chunk:]
            try:
                self.pipe.write(data + b"\0" * (chunk - len(data)))
            except OSError:
                return
            time.sleep(0.02)

    def say(self, wav):
        import wave
        with wave.open(wav) as w:
            assert w.getframerate() == self.RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
            frames = w.readframes(w.getnframes())
        with self.lock:
            self.pending += frames
        return len(frames) / 2 / self.RATE

    def close(self):
        self.running = False
        self.thread.join(2)
        self.proc.terminate()
        self.proc.wait(5)
        self.log.close()


class Editor:
    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", EDITOR], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True)
        assert "ready" in self._reply()

    def _reply(self):
        return json.loads(self.proc.stdout.readline())

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self._reply()

    def close(self):
        try:
            self.command(cmd="quit")
        except Exception:
            pass
        self.proc.kill()


# --- the accessibility tree of the running tolvane ------------------------------------

def nodes(node):
    try:
        count = node.get_child_count()
    except Exception:
        return
    yield node
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from nodes(child)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def app_node():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "tolvane":
            return app
    return None


def panel_node():
    """The floating panel: the top-level that holds the footer's Close button."""
    app = app_node()
    if app is None:
        return None
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        for n in nodes(window):
            if n.get_role_name() == "push button" and n.get_name() == "Close" and showing(n):
                return window
    return None


def names(root, role=None):
    out = []
    for n in nodes(root):
        if showing(n) and (role is None or n.get_role_name() == role):
            out.append(n.get_name())
    return out


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, -1)
    except Exception:
        return ""


def panel_labels():
    panel = panel_node()
    return names(panel, "label") if panel else []


def answer_text():
    """The answer box: the panel's read-only text area (the request field is editable)."""
    panel = panel_node()
    if panel is None:
        return ""
    for n in nodes(panel):
        if n.get_role_name() == "text" and showing(n):
            if not n.get_state_set().contains(Atspi.StateType.EDITABLE):
                return text_of(n)
    return ""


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
        cls.env = env
        cls.procs = []
        port = free_port()
        cls.server_url = "http://127.0.0.1:%d" % port
        db = os.path.join(cls.tmp, "db.sqlite")
        subprocess.run([SERVER, "user", "add", "--db", db, EMAIL], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
        cls.server_log = open(os.path.join(cls.tmp, "server.log"), "w")
        cls.procs.append(subprocess.Popen([SERVER, "serve", "--db", db, "--listen", "127.0.0.1:%d" % port],
                                          stdout=cls.server_log, stderr=subprocess.STDOUT))

        def server_up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_for("the server", server_up)
        signin = subprocess.run([TOLVANE, "--signin", cls.server_url, EMAIL], capture_output=True, text=True,
                                env=dict(env, VORNIK_PASSWORD=PASSWORD))
        assert signin.stdout == "signed in: %s\n" % EMAIL, signin.stdout
        if shutil.which("trayer"):
            cls.procs.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                               "pixel", "--width", "120", "--height", "28"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.microphone = Microphone(cls.tmp, env) if shutil.which("pulseaudio") else None
        cls.editor = Editor(env)
        cls.app_log = open(os.path.join(cls.tmp, "tolvane.log"), "w")
        cls.app = subprocess.Popen([TOLVANE], env=env, stdout=cls.app_log, stderr=subprocess.STDOUT)
        cls.procs.append(cls.app)
        # The home window opens at launch; the account check fills its first row.
        wait_for("the home window", lambda: app_node() is not None and
                 "%s · Free" % EMAIL in names(app_node(), "label"), timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.editor.close()
        if cls.microphone:
            cls.microphone.close()
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        cls.server_log.close()
        cls.app_log.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # Every case starts with the panel closed and the editor in front.
        if panel_node() is not None:
            key("Escape")
            wait_for("the panel to close", lambda: panel_node() is None)
        self.editor.command(cmd="present")
        time.sleep(0.3)

    def ask_and_wait_for_answer(self, request):
        type_text(request)
        key("Return")
        wait_for("an answer", lambda: "Ready" in panel_labels() and answer_text())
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
        self.assertIn("Reply ⏎", names(panel_node(), "push button"))
        key("Return")
        wait_for("a drafted reply", lambda: "Ready" in panel_labels() and answer_text())
        # The empty request was sent as the standard reply request, and is shown quoted.
        self.assertIn("\u201cWrite my reply to this message\u201d", panel_labels())
        key("alt+shift+space")
        wait_for("the panel to close", lambda: panel_node() is None)

    def test_3b_hold_to_dictate(self):
        if not self.microphone:
            self.skipTest("no pulseaudio")
        wav = os.path.join(self.tmp, "hello.wav")
        subprocess.run(["espeak-ng", "-w", wav + ".22k.wav", "hello world"], check=True)
        subprocess.run(["sox", wav + ".22k.wav", "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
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
        # The embedded recogniser is weak on synthetic speech ("hello world" may come out
        # as "oh well"): any words heard show that the recording reached it.
        import re
        try:
            text = wait_for("the dictated answer in the editor",
                            lambda: re.match(r"Notes: You asked: \S", self.editor.command(cmd="get")["text"])
                            and self.editor.command(cmd="get")["text"], timeout=15)
        except AssertionError:
            print("panel:", panel_labels(), "editor:", self.editor.command(cmd="get"), file=sys.stderr)
            raise
        print("dictated and inserted:", text, file=sys.stderr)
        wait_for("the panel to close", lambda: panel_node() is None)

    def click_tray_icon(self):
        """Clicks our icon in the tray; the menu opens with the keyboard in it."""
        import re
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

    def test_4_sign_out_from_the_tray_menu(self):
        if not shutil.which("trayer"):
            self.skipTest("no tray")
        self.click_tray_icon()
        # Menus are not in the accessibility tree; walk up from the bottom: Quit Tolvane,
        # the accessibility item, Sign out.
        key("Up", "Up", "Up", "Return")
        wait_for("the sign-in window", lambda: "Sign in to Tolvane" in names(app_node()))
        wait_for("the configuration to be removed", lambda: not os.path.exists(self.config))
        wait_for("the home window to show the sign-out", lambda: "Not signed in" in names(app_node(), "label"))

    def test_5_configuration_changed_behind_the_back(self):
        # A sign-in from the command line reaches the running application...
        signin = subprocess.run([TOLVANE, "--signin", self.server_url, EMAIL], capture_output=True, text=True,
                                env=dict(self.env, VORNIK_PASSWORD=PASSWORD))
        self.assertEqual(signin.stdout, "signed in: %s\n" % EMAIL)
        wait_for("the home window to show the account",
                 lambda: "%s \u00b7 Free" % EMAIL in names(app_node(), "label"), timeout=8)
        # ... and so does a configuration file deleted by another program.
        os.remove(self.config)
        wait_for("the home window to show the sign-out",
                 lambda: "Not signed in" in names(app_node(), "label"), timeout=8)

if __name__ == "__main__":
    unittest.main(verbosity=2)
