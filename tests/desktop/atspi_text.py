#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Prints, as one JSON line, the text of the focused editable object of the application
# with process id PID (argument 1) as the accessibility bus shows it, child paragraphs
# joined by line breaks. Desktop tests read an application's text back with it,
# independently of the capture code under test.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def text_of(node):
    # Through the Text interface's functions: what get_text_iface() returns differs between
    # at-spi2-core releases (2.56 gives the accessible itself).
    own = ""
    if "Text" in node.get_interfaces():
        own = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    if "\ufffc" not in own and node.get_child_count() == 0:
        return own
    parts = [text_of(node.get_child_at_index(i)) for i in range(node.get_child_count())]
    return "\n".join(p for p in parts if p) if "\ufffc" in own or not own else own


def focused(node, depth=0):
    if depth > 60:
        return None
    states = node.get_state_set()
    if states.contains(Atspi.StateType.FOCUSED) and states.contains(Atspi.StateType.EDITABLE):
        return node
    for i in range(node.get_child_count()):
        found = focused(node.get_child_at_index(i), depth + 1)
        if found:
            return found
    return None


pid = int(sys.argv[1])
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app and app.get_process_id() == pid:
        node = focused(app)
        if node:
            print(json.dumps({"text": text_of(node)}))
            sys.exit(0)
print(json.dumps({}))
