#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Prints, as one JSON line, the text of the focused editable object of the application
# with process id PID (argument 1) as the accessibility bus shows it, child paragraphs
# joined by line breaks. With "--cell ROW COLUMN" it prints instead the text of that cell
# of the application's first table, asked of the table itself (a spreadsheet's sheet has
# billions of cells: the walk never enumerates a table or a container of many children).
# Desktop tests read an application's text back with it, independently of the capture
# code under test.
import json
import sys
import time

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


MAX_CHILDREN = 256


def enumerable(node):
    return (not node.get_state_set().contains(Atspi.StateType.MANAGES_DESCENDANTS)
            and node.get_child_count() <= MAX_CHILDREN)


def table(node, depth=0):
    if depth > 60:
        return None
    if "Table" in node.get_interfaces():
        return node
    if not enumerable(node):
        return None
    for i in range(node.get_child_count()):
        found = table(node.get_child_at_index(i), depth + 1)
        if found:
            return found
    return None


def focused(node, depth=0):
    if depth > 60:
        return None
    states = node.get_state_set()
    if states.contains(Atspi.StateType.FOCUSED) and states.contains(Atspi.StateType.EDITABLE):
        return node
    if node.get_child_count() > MAX_CHILDREN:
        return None
    for i in range(node.get_child_count()):
        found = focused(node.get_child_at_index(i), depth + 1)
        if found:
            return found
    return None


pid = int(sys.argv[1])
cell = sys.argv[3:5] if len(sys.argv) >= 5 and sys.argv[2] == "--cell" else None
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app and app.get_process_id() == pid:
        if cell:
            windows = [app.get_child_at_index(w) for w in range(app.get_child_count())]
            active = [w for w in windows if w and w.get_state_set().contains(Atspi.StateType.ACTIVE)]
            sheet = next((t for t in map(table, active) if t), None)
            if sheet:
                # "ms": how long the application took to answer for the cell.
                start = time.monotonic()
                node = Atspi.Table.get_accessible_at(sheet, int(cell[0]), int(cell[1]))
                text = text_of(node) if node else ""
                print(json.dumps({"text": text, "ms": round((time.monotonic() - start) * 1000)}))
                sys.exit(0)
            continue
        node = focused(app)
        if node:
            print(json.dumps({"text": text_of(node)}))
            sys.exit(0)
print(json.dumps({}))
