#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hot key to panel and paste latency in headless Wayland sessions: sway (its bindsym lines
# run tolvane --hotkey-down/--hotkey-up), KWin (KDE's global shortcuts, KWin's fake input)
# and KWin with its permission checks (the paste through the RemoteDesktop portal).
#   bench/run_wayland_bench.sh [BUILD_DIR] [--presses N] [--pastes N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
cmake --build "$build" --target tolvane tolvane-server bench_tray_map_latency wayland_keys >/dev/null
bindings="$build/tests/e2e/sway-bindings.conf"
[ -f "$bindings" ] || { echo "run_wayland_bench: configure $build first (no $bindings)" >&2; exit 1; }
session="$root/tests/support/wayland-session.sh"
bench="$root/bench/wayland_bench.py"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# One run's figures; on a failure the end of its output, and the other runs go on.
run() {
  local name=$1; shift
  if env "$@" "$session" "${name%% *}" /usr/bin/python3 "$bench" "$build" "$root" "${args[@]}" >"$log" 2>&1; then
    grep -E '^(sway|kwin):' "$log"
  else
    echo "$name: the run failed:" >&2
    tail -5 "$log" >&2
    status=1
  fi
}
args=("$@")
status=0
run sway TOLVANE_SWAY_BINDINGS="$bindings"
run kwin
run "kwin with its permission checks" TOLVANE_KWIN_CHECKS=1 TOLVANE_E2E_PORTAL=1
exit $status
