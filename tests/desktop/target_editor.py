#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A small GTK 3 text editor that desktop tests type into, paste into and read back.
#
# It reads one JSON command per line on standard input and answers each with one JSON
# line on standard output:
#   {"cmd": "set", "text": T}              replace the text, caret at the start
#   {"cmd": "select", "start": S, "end": E} select characters S..E (code points)
#   {"cmd": "caret", "at": N}              caret at N, nothing selected
#   {"cmd": "get"}                         -> {"text": T, "start": S, "end": E}
#   {"cmd": "present"}                     raise the window and take the focus
#   {"cmd": "clip_text", "text": T}        put T on the clipboard (owned by this process)
#   {"cmd": "clip_image"}                  put a 16x8 red image on the clipboard
#   {"cmd": "password", "text": T}        show a password entry holding T, all selected
#   {"cmd": "quit"}
# Once its window has the focus it prints {"ready": PID}.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

GLib.set_prgname("tolvane-target-editor")
GLib.set_application_name("Target Editor")

window = Gtk.Window(title="Target Editor")
window.set_default_size(640, 400)
view = Gtk.TextView()
buffer = view.get_buffer()
scroll = Gtk.ScrolledWindow()
scroll.add(view)
window.add(scroll)
window.connect("destroy", Gtk.main_quit)
announced = False


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def on_focus(*_):
    global announced
    if not announced:
        announced = True
        reply({"ready": os.getpid()})
    return False


def handle(command):
    cmd = command.get("cmd")
    if cmd == "set":
        buffer.set_text(command["text"])
        buffer.place_cursor(buffer.get_start_iter())
    elif cmd == "select":
        buffer.select_range(buffer.get_iter_at_offset(command["start"]),
                            buffer.get_iter_at_offset(command["end"]))
    elif cmd == "caret":
        buffer.place_cursor(buffer.get_iter_at_offset(command["at"]))
    elif cmd == "present":
        window.present_with_time(GLib.get_monotonic_time() // 1000)
        view.grab_focus()
    elif cmd == "clip_text":
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(command["text"], -1)
    elif cmd == "clip_image":
        pixbuf = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 16, 8)
        pixbuf.fill(0xff0000ff)
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_image(pixbuf)
    elif cmd == "password":
        entry = Gtk.Entry()
        entry.set_visibility(False)
        entry.set_text(command["text"])
        window.remove(window.get_child())
        window.add(entry)
        entry.show()
        entry.grab_focus()
        entry.select_region(0, -1)
    elif cmd == "quit":
        Gtk.main_quit()
    bounds = buffer.get_selection_bounds()
    if bounds:
        start, end = bounds[0].get_offset(), bounds[1].get_offset()
    else:
        start = end = buffer.get_iter_at_mark(buffer.get_insert()).get_offset()
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    reply({"text": text, "start": start, "end": end})


pending = b""


def on_input(channel, condition):
    # Read raw bytes: a buffered reader would swallow lines the watch never reports.
    global pending
    data = os.read(sys.stdin.fileno(), 65536) if condition & GLib.IOCondition.IN else b""
    if not data:
        Gtk.main_quit()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        try:
            handle(json.loads(line))
        except (ValueError, KeyError) as error:
            reply({"error": str(error)})
    return True


window.connect("focus-in-event", on_focus)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
window.show_all()
view.grab_focus()
window.present()
Gtk.main()
