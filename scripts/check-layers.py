#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails on an #include that points up the layer table of docs/layers.md.

    scripts/check-layers.py [ROOT]     check the sources under ROOT (default: the repository)
    scripts/check-layers.py --self-test

A file belongs to the deepest folder of the table that holds it. It may include files of
its own folder and of every folder its row's "may use" names, followed on down the table;
"all" allows every folder. Includes of folders outside the table (tests/, bench/) are
refused too; includes without a folder (the file's neighbours) are not looked at.
"""
import os
import re
import subprocess
import sys
import tempfile

TABLE = os.path.join("docs", "layers.md")
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FOLDER_CELL = re.compile(r"`([a-z0-9_/]+)/`")
NAME = re.compile(r"`([a-z0-9_/]+)`|\b(all)\b")
# Folders whose sources are checked (tests and benchmarks may include any layer).
NOT_CHECKED = ("tests", "bench", "fuzz", "build")


def read_table(root):
    """{folder: set of folder names or {"all"}} from the table's first and last column."""
    uses = {}
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2 or not line.lstrip().startswith("|"):
                continue
            folder = FOLDER_CELL.fullmatch(cells[0])
            if not folder:
                continue
            names = set()
            for m in NAME.finditer(cells[-1]):
                names.add(m.group(1) or m.group(2))
            uses[folder.group(1)] = names
    if not uses:
        raise SystemExit(f"check-layers: no layer table in {TABLE}")
    for folder, names in uses.items():
        unknown = names - set(uses) - {"all"}
        if unknown:
            raise SystemExit(f"check-layers: {folder}/ may use unknown folders: {', '.join(sorted(unknown))}")
    return uses


def reachable(uses):
    """{folder: every folder it may include}: its own, and what it may use, transitively."""
    result = {}
    for folder in uses:
        if "all" in uses[folder]:
            result[folder] = set(uses)
            continue
        seen, todo = {folder}, [folder]
        while todo:
            for name in uses[todo.pop()]:
                if name == "all":
                    seen |= set(uses)
                elif name not in seen:
                    seen.add(name)
                    todo.append(name)
        result[folder] = seen
    return result


def layer_of(path, folders):
    """The deepest folder of the table that holds `path` (a path relative to the root)."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check(root):
    uses = read_table(root)
    allowed = reachable(uses)
    top_level = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))}
    problems = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in NOT_CHECKED and not d.startswith(".")]
            continue
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.join(rel_dir, name).replace(os.sep, "/")
            layer = layer_of(rel, uses)
            if layer is None:
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1)
                    target_layer = layer_of(target, uses)
                    if target_layer is None:
                        if target.split("/", 1)[0] in top_level:
                            problems.append(f"{rel}:{number}: {layer}/ includes \"{target}\", "
                                            "which is in no layer")
                        continue
                    if target_layer not in allowed[layer]:
                        problems.append(f"{rel}:{number}: {layer}/ includes \"{target}\", but "
                                        f"{layer}/ may not use {target_layer}/ ({TABLE})")
    return problems


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    if problems:
        print("includes that point up the layer table:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"layers: every include follows {TABLE}")
    return 0


def self_test():
    """Runs this script on small trees: a clean one passes, each planted bad include fails."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", TABLE), encoding="utf-8") as f:
        table = f.read()
    good = {
        "session/session.cpp": '#include "session/session.h"\n#include "desktop/hot_key.h"\n',
        "panel/panel_view.cpp": '#include "desktop/dictation.h"\n#include "ui/theme.h"\n',
        "desktop/x11/services.cpp": '#include "desktop/atspi/a.h"\n#include "desktop/clipboard.h"\n',
        "app/application.cpp": '#include "desktop/x11/x.h"\n#include "shell/app_delegate.h"\n',
        "shell/agent_panel.cpp": '#include "desktop/window_hints.h"\n#include <QWidget>\n#include "local.h"\n',
        "tests/panel/test.cpp": '#include "desktop/fake/fake.h"\n#include "tests/support/s.h"\n',
    }
    bad = {
        "session/bad.cpp": '#include "panel/panel_view.h"\n',
        "shell/bad.cpp": '#include "desktop/x11/x11_window_hints.h"\n',
        "desktop/bad.h": '#pragma once\n  #  include "desktop/speech/speech_dictation.h"\n',
        "ui/bad.cpp": '#include "session/preferences.h"\n',
        "service/bad.cpp": '#include "tests/support/fixture_server.h"\n',
        "server/bad.cpp": '#include "config/agent_config.h"\n',
    }
    failures = []

    def run(files):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, TABLE), "w", encoding="utf-8") as f:
                f.write(table)
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            return subprocess.run([sys.executable, os.path.abspath(__file__), root],
                                  capture_output=True, text=True)

    clean = run(good)
    if clean.returncode != 0:
        failures.append(f"clean tree refused:\n{clean.stderr}")
    for path, text in bad.items():
        result = run({**good, path: text})
        if result.returncode == 0 or f"{path}:" not in result.stderr:
            failures.append(f"planted include in {path} not reported:\n{result.stdout}{result.stderr}")
    if failures:
        for f in failures:
            print("self-test: " + f, file=sys.stderr)
        return 1
    print(f"self-test: clean tree passes, {len(bad)} planted includes fail")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
