#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A keyboard for a headless GNOME Shell: one session of mutter's own remote-desktop
interface (org.gnome.Mutter.RemoteDesktop), kept for as long as this process runs, since a
headless seat has a keyboard only while such a virtual one exists. Reads one command line
at a time on standard input and answers "ok" (or "error: ...") on standard output:

    down:KEY  up:KEY  tap:KEY    KEY: alt, ctrl, shift, space, return, escape, f4, arrows, a letter
    type:TEXT                    each character as its keysym (mutter adds Shift itself)
    click:X,Y                    the pointer to X,Y (screen pixels), a left click
    sleep:MS
Several commands may share a line, separated by spaces (type: takes the rest of the line)."""
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVICE = "org.gnome.Mutter.RemoteDesktop"
# evdev key codes (linux/input-event-codes.h)
CODES = {"alt": 56, "ctrl": 29, "shift": 42, "space": 57, "return": 28, "escape": 1, "tab": 15,
         "home": 102, "end": 107, "left": 105, "right": 106, "f4": 62}
LETTERS = "qwertyuiop", "asdfghjkl", "zxcvbnm"
for row, first in zip(LETTERS, (16, 30, 44)):
    for i, letter in enumerate(row):
        CODES[letter] = first + i


class Keyboard:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.open()

    def open(self):
        path = self.bus.call_sync(SERVICE, "/org/gnome/Mutter/RemoteDesktop", SERVICE, "CreateSession",
                                  None, GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        self.session = Gio.DBusProxy.new_sync(self.bus, Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES, None, SERVICE,
                                              path, SERVICE + ".Session", None)
        self.session.call_sync("Start", None, Gio.DBusCallFlags.NONE, 10000, None)
        self.generation = getattr(self, "generation", 0) + 1

    def call(self, method, args):
        try:
            self.session.call_sync(method, args, Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error as e:
            # GNOME's "Stop Screen Sharing" in the top bar ends every remote session, this
            # one too: a new one takes over (a test that clicks it goes on typing).
            if not any(gone in e.message for gone in ("does not exist", "No such interface", "UnknownObject")):
                raise
            self.open()
            self.session.call_sync(method, args, Gio.DBusCallFlags.NONE, 5000, None)

    def key(self, name, down):
        self.call("NotifyKeyboardKeycode", GLib.Variant("(ub)", (CODES[name], down)))

    def keysym(self, char):
        for down in (True, False):
            self.call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (ord(char), down)))
            time.sleep(0.004)

    def click(self, x, y):
        # Relative moves only (absolute ones need a screen-cast stream): to the top-left
        # corner, where the pointer stops, then to the point.
        for dx, dy in ((-100000.0, -100000.0), (float(x), float(y))):
            self.call("NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, dy)))
            time.sleep(0.05)
        self.call("NotifyPointerButton", GLib.Variant("(ib)", (0x110, True)))  # BTN_LEFT
        generation = self.generation
        time.sleep(0.05)
        try:
            self.call("NotifyPointerButton", GLib.Variant("(ib)", (0x110, False)))
        except GLib.Error:
            # The press ended this session (the top bar's stop): the new one holds no button.
            if self.generation == generation:
                raise

    def run(self, line):
        words = line.split(" ")
        while words:
            word = words.pop(0)
            verb, _, arg = word.partition(":")
            if verb == "type":
                for char in " ".join([arg] + words):
                    self.keysym(char)
                return
            if verb == "sleep":
                time.sleep(int(arg) / 1000)
            elif verb in ("down", "up"):
                self.key(arg, verb == "down")
            elif verb == "click":
                self.click(*(int(v) for v in arg.split(",")))
            elif verb == "tap":
                self.key(arg, True)
                self.key(arg, False)
            elif verb:
                raise ValueError("unknown command " + word)
            time.sleep(0.01)


def main():
    keyboard = Keyboard()
    print("ready", flush=True)
    for line in sys.stdin:
        try:
            keyboard.run(line.rstrip("\n"))
            print("ok", flush=True)
        except Exception as e:  # reported to the test, which fails with it
            print("error: %s" % e, flush=True)


if __name__ == "__main__":
    main()
