#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command inside a private headless Wayland session with XWayland: sway or KWin, a
# D-Bus session bus that activates the accessibility bus, and the compositor's sockets
# exported (WAYLAND_DISPLAY, DISPLAY). Compositors refuse to run as root: as root the whole
# session runs as an unprivileged user (tests/support/as-unprivileged.sh). Exits with the
# command's status, or 77 when the compositor is not installed.
#
#   wayland-session.sh sway|kwin COMMAND [ARGS...]
# For sway, TOLVANE_SWAY_BINDINGS names a file of extra configuration lines.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: wayland-session.sh sway|kwin COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ] && [ -z "${TOLVANE_WAYLAND_INNER:-}" ]; then
  TOLVANE_WAYLAND_INNER=1 exec "$here/as-unprivileged.sh" "$0" "$@"
fi
compositor="$1"; shift
case "$compositor" in
  sway) command -v sway >/dev/null || { echo "skipped: sway is not installed" >&2; exit 77; } ;;
  kwin) command -v kwin_wayland >/dev/null || { echo "skipped: kwin_wayland is not installed" >&2; exit 77; } ;;
  *) echo "wayland-session: unknown compositor $compositor" >&2; exit 2 ;;
esac
command -v Xwayland >/dev/null || { echo "skipped: Xwayland is not installed" >&2; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-wayland.XXXXXX")"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work/run}"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS SWAYSOCK QT_QPA_PLATFORM
export XDG_SESSION_TYPE=wayland
export TOLVANE_WAYLAND_WORK="$work" TOLVANE_COMPOSITOR="$compositor"
trap 'rm -rf "$work" 2>/dev/null || true' EXIT

dbus-run-session -- bash -c '
  set -u
  work="$TOLVANE_WAYLAND_WORK"
  socket="wayland-tolvane-$$"
  if [ "$TOLVANE_COMPOSITOR" = sway ]; then
    {
      echo "xwayland force"
      echo "output HEADLESS-1 resolution 1280x1024"
      echo "exec sh -c '\''echo \"\$DISPLAY\" > $work/display'\''"
      if [ -n "${TOLVANE_SWAY_BINDINGS:-}" ]; then cat "$TOLVANE_SWAY_BINDINGS"; fi
    } > "$work/sway.conf"
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
      WAYLAND_DISPLAY= sway --config "$work/sway.conf" > "$work/compositor.log" 2>&1 &
    comp=$!
    for _ in $(seq 1 200); do
      [ -s "$work/display" ] && break
      sleep 0.05
    done
    export DISPLAY="$(cat "$work/display" 2>/dev/null)"
    export WAYLAND_DISPLAY="$(ls "$XDG_RUNTIME_DIR" | grep -E "^wayland-[0-9]+$" | head -1)"
    export SWAYSOCK="$(ls "$XDG_RUNTIME_DIR"/sway-ipc.* 2>/dev/null | head -1)"
  else
    # The installed binary carries a file capability that this kind of sandbox refuses;
    # a copy without it (same name) runs.
    mkdir -p "$work/bin"
    # KRunner holds Alt+Space by default; a user who wants it for us frees it the same way.
    mkdir -p "$HOME/.config"
    printf "[org.kde.krunner.desktop]\n_launch=Alt+F2\\tSearch,Alt+Space\\tAlt+F2\\tSearch,KRunner\n" \
      > "$HOME/.config/kglobalshortcutsrc"
    cp "$(command -v kwin_wayland)" "$work/bin/kwin_wayland"
    # The tests press keys through KWin'\''s fake input, which KWin otherwise keeps for
    # programs whose desktop entry asks for it; TOLVANE_KWIN_CHECKS=1 keeps the checks.
    checks=()
    [ "${TOLVANE_KWIN_CHECKS:-0}" = 1 ] || checks=(env KWIN_WAYLAND_NO_PERMISSION_CHECKS=1)
    # What KWin scripts print goes to its log: the end-to-end test reads there that the
    # window of the answer was activated.
    "${checks[@]}" env QT_LOGGING_RULES="kwin_scripting.debug=true" \
      "$work/bin/kwin_wayland" --virtual --xwayland --socket "$socket" --width 1280 --height 1024 \
      --no-lockscreen "sh -c '\''echo \"\$DISPLAY\" > $work/display'\''" > "$work/compositor.log" 2>&1 &
    comp=$!
    for _ in $(seq 1 300); do
      [ -s "$work/display" ] && break
      sleep 0.05
    done
    export WAYLAND_DISPLAY="$socket"
    export DISPLAY="$(cat "$work/display" 2>/dev/null)"
  fi
  if [ -z "${DISPLAY:-}" ] || [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "wayland-session: the compositor did not start" >&2
    cat "$work/compositor.log" >&2
    kill $comp 2>/dev/null
    exit 2
  fi
  export TOLVANE_COMPOSITOR_LOG="$work/compositor.log"
  # As a desktop session does: services the bus starts (the portals) see the session.
  if [ "$TOLVANE_COMPOSITOR" = kwin ]; then export XDG_CURRENT_DESKTOP=KDE; else export XDG_CURRENT_DESKTOP=sway; fi
  dbus-update-activation-environment DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE 2>/dev/null || true
  unset TOLVANE_WAYLAND_WORK TOLVANE_WAYLAND_INNER
  "$@"
  status=$?
  kill $comp 2>/dev/null
  wait $comp 2>/dev/null
  # The document portal (started on demand by the toolkits) mounts a file system in the
  # runtime folder: take it away, or the folder cannot be removed.
  if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
    fusermount -uz "$XDG_RUNTIME_DIR/doc" 2>/dev/null || fusermount3 -uz "$XDG_RUNTIME_DIR/doc" 2>/dev/null
  fi
  exit $status
' wayland-session "$@"
