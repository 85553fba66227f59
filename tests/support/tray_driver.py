# SPDX-License-Identifier: MIT
"""Drives the real tray application on a private desktop (tests/support/desktop-session.sh):
a local tolvane-server with one account, the GTK target editor, synthetic keys (XTest,
through xdotool), the clipboard (xclip), a microphone fed from WAV files (PulseAudio with
a pipe source), and what `tolvane` shows, read through the accessibility tree.

Used by the end-to-end test and the tray benchmark."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import wave

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

PASSWORD = "correct horse battery"


def wait_for(what, probe, timeout=10.0, interval=0.02):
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


def stop_all(procs, grace=5):
    """Ends the processes, the last started first; kills any that outlive the grace time."""
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()


def key(*combos):
    for combo in combos:
        subprocess.run(["xdotool", "key", "--clearmodifiers", combo], check=True)


def type_text(text, delay_ms=20):
    subprocess.run(["xdotool", "type", "--delay", str(delay_ms), text], check=True)


def clipboard():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=5)
    return out.stdout.decode() if out.returncode == 0 else None


class LocalService:
    """tolvane-server on a free loopback port with one account, signed in with
    `tolvane --signin` under the given environment."""

    def __init__(self, server, tolvane, folder, env, email):
        self.email = email
        port = free_port()
        self.url = "http://127.0.0.1:%d" % port
        db = os.path.join(folder, "db.sqlite")
        subprocess.run([server, "user", "add", "--db", db, email], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
        self.log = open(os.path.join(folder, "server.log"), "w")
        self.proc = subprocess.Popen([server, "serve", "--db", db, "--listen", "127.0.0.1:%d" % port],
                                     stdout=self.log, stderr=subprocess.STDOUT)

        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_for("the server", up)
        self.tolvane = tolvane
        self.sign_in(env)

    def sign_in(self, env):
        done = subprocess.run([self.tolvane, "--signin", self.url, self.email], capture_output=True, text=True,
                              env=dict(env, VORNIK_PASSWORD=PASSWORD))
        if done.stdout != "signed in: %s\n" % self.email:
            raise AssertionError("sign-in failed: " + done.stdout + done.stderr)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Editor:
    """A target editor, one JSON command a line: the GTK one (tests/desktop/target_editor.py)
    or the Qt one (build/tests/desktop/target_editor_qt)."""

    def __init__(self, path, env):
        argv = ["/usr/bin/python3", path] if path.endswith(".py") else [path]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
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


class WaylandKeys:
    """Keys for the tray application in a Wayland session: pressed at the compositor by
    tests/support/wayland_keys (a virtual keyboard on sway, fake input on KWin); or, with
    `portal` (KWin keeping its permission checks, so that the application types through
    the RemoteDesktop portal and no client gets fake input), the panel opened with
    `tolvane --panel` and typed into through XTest (it is an XWayland window)."""

    def __init__(self, keys_program, tolvane, env, portal):
        self.keys_program, self.tolvane, self.env, self.portal = keys_program, tolvane, env, portal

    def press(self, *steps):
        subprocess.run([self.keys_program, *steps], check=True, timeout=20)

    def hot_key(self, *between):
        if self.portal:
            subprocess.run([self.tolvane, "--panel"], env=self.env, check=True, timeout=20)
        else:
            self.press("down:alt", "down:space", *between, "up:space", "up:alt")

    def ask(self, text):
        """Types `text` into the panel and presses Return."""
        if self.portal:
            subprocess.run(["xdotool", "type", "--delay", "5", text], check=True, timeout=20)
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=20)
        else:
            self.press("type:" + text, "tap:return")

    def tap_return(self):
        if self.portal:
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=20)
        else:
            self.press("tap:return")


class LoggedTolvane:
    """For a test class: starts the tray application with its log (every tolvane.*
    category, timed) in cls.tmp/tolvane.log and a silent microphone where PulseAudio is; the
    log is printed at the end when TOLVANE_KEEP_LOG is set."""

    @classmethod
    def start_tolvane(cls, program, env, again=False):
        """Starts it; `again` after the first one quit: the same microphone, the log goes on."""
        if not again:
            cls.microphone = Microphone(cls.tmp, env) if shutil.which("pulseaudio") else None
            if cls.microphone:
                cls.addClassCleanup(cls.microphone.close)
            cls.addClassCleanup(cls.print_log_if_asked)
        else:
            cls.app_log.close()
        cls.app_log = open(os.path.join(cls.tmp, "tolvane.log"), "a" if again else "w")
        cls.app = subprocess.Popen([program], env=dict(env, QT_LOGGING_RULES="tolvane.*=true",
                                                       QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}"),
                                   stdout=cls.app_log, stderr=subprocess.STDOUT)
        cls.procs.append(cls.app)

    @classmethod
    def print_log_if_asked(cls):
        cls.app_log.close()
        if os.environ.get("TOLVANE_KEEP_LOG"):
            print(open(os.path.join(cls.tmp, "tolvane.log")).read(), file=sys.stderr)

    @classmethod
    def app_log_text(cls):
        cls.app_log.flush()
        with open(os.path.join(cls.tmp, "tolvane.log")) as f:
            return f.read()


class Microphone:
    """A PulseAudio server whose default source is a pipe we write 16 kHz mono samples to:
    silence, or a spoken phrase."""

    RATE = 16000

    def __init__(self, folder, env):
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
        """Queues a 16 kHz mono 16-bit WAV file; returns its length in seconds."""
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
            if n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() == "Close" and showing(n):
                return window
    return None


def names(root, role=None):
    """The names of the showing nodes below `root`, of one Atspi.Role if given (roles, not
    role names: at-spi2-core 2.56 calls a push button "button")."""
    if root is None:
        return []
    return [n.get_name() for n in nodes(root) if showing(n) and (role is None or n.get_role() == role)]


def panel_labels():
    return names(panel_node(), Atspi.Role.LABEL)


def answer_text():
    """The answer box: the panel's read-only text area (the request field is editable)."""
    panel = panel_node()
    if panel is None:
        return ""
    for n in nodes(panel):
        if n.get_role() == Atspi.Role.TEXT and showing(n) and not n.get_state_set().contains(Atspi.StateType.EDITABLE):
            try:
                return Atspi.Text.get_text(n, 0, -1)
            except Exception:
                return ""
    return ""


def answer_ready():
    return "Ready" in panel_labels() and bool(answer_text())
