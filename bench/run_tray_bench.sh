#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tray application's figures: hot key to panel on screen, memory after start and
# after asks, idle wake-ups. Builds what it needs, runs everything on a private X display
# (tests/support/desktop-session.sh) and prints a table. Takes a few minutes.
#
#   bench/run_tray_bench.sh [BUILD_DIR] [--presses N] [--asks N] [--idle-seconds S]
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$source_dir/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build_dir="$1"
  shift
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" --target tolvane tolvane-server bench_tray_map_latency >/dev/null
exec "$source_dir/tests/support/desktop-session.sh" /usr/bin/python3 \
  "$source_dir/bench/tray_bench.py" "$build_dir" "$source_dir" "$@"
