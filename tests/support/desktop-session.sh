#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command inside a private desktop session: an Xvfb display chosen by the X server
# itself (so parallel runs never collide), a D-Bus session bus that activates the
# accessibility bus on demand, and openbox as the window manager (EWMH, focus,
# activation). Exits with the command's status.
#
#   desktop-session.sh [--openbox-default] [--no-wm] COMMAND [ARGS...]
#
# openbox runs with its stock configuration minus the Alt+Space binding, which would
# otherwise take our hot key; --openbox-default (or TOLVANE_OPENBOX_DEFAULT=1) keeps the
# stock binding. --no-wm runs without a window manager.
set -euo pipefail

openbox_default="${TOLVANE_OPENBOX_DEFAULT:-0}"
with_wm=1
while [ $# -gt 0 ]; do
  case "$1" in
    --openbox-default) openbox_default=1; shift ;;
    --no-wm) with_wm=0; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: desktop-session.sh [--openbox-default] [--no-wm] COMMAND [ARGS...]" >&2
  exit 2
fi

for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "desktop-session: $tool is missing (run scripts/setup.sh)" >&2
    exit 2
  fi
done

workdir="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-desktop.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # The document portal, started on demand by the toolkits, mounts a file system in the
  # runtime folder and may outlive the session bus: unmount it before removing the folder.
  if mountpoint -q "$workdir/runtime/doc" 2>/dev/null; then
    fusermount3 -u -z "$workdir/runtime/doc" 2>/dev/null || umount -l "$workdir/runtime/doc" 2>/dev/null || true
  fi
  rm -rf "$workdir" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -displayfd lets Xvfb pick a free display number and tell us which one it took.
mkfifo "$workdir/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$workdir/displayfd" >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
display_number=""
if ! read -r -t 20 display_number <"$workdir/displayfd" || [ -z "$display_number" ]; then
  echo "desktop-session: Xvfb did not start" >&2
  cat "$workdir/xvfb.log" >&2 || true
  exit 2
fi
export DISPLAY=":$display_number"
export QT_QPA_PLATFORM=xcb
# Private runtime and config folders keep sessions apart from each other and the user.
export XDG_RUNTIME_DIR="$workdir/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY
# A plain openbox desktop has no portal backend: without this the toolkits' portal calls
# would start KDE's (installed for the Wayland tests) in every session, an extra Qt
# program on the accessibility bus starting beside the application under test.
export XDG_DESKTOP_PORTAL_DIR="$workdir/portals"
mkdir "$XDG_DESKTOP_PORTAL_DIR"

rc="$workdir/openbox-rc.xml"
if [ "$openbox_default" = 1 ] || [ ! -f /etc/xdg/openbox/rc.xml ]; then
  rc=""
else
  # Drop the <keybind key="A-space"> block of the stock configuration.
  sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml >"$rc"
fi

# Everything below runs on the private session bus.
export TOLVANE_SESSION_RC="$rc" TOLVANE_SESSION_WM="$with_wm" TOLVANE_SESSION_DIR="$workdir"
exec 3>&-
dbus-run-session -- bash -c '
  set -u
  wm_pid=""
  if [ "$TOLVANE_SESSION_WM" = 1 ] && command -v openbox >/dev/null 2>&1; then
    # openbox announces itself on the root window (_NET_SUPPORTING_WM_CHECK) before it
    # loads its theme and grabs its key bindings; on a cold first start that gap lasts
    # long enough for a test to grab Alt+Space first. --startup runs once everything is
    # set up, key grabs included: wait (at most 20 s) for that.
    ready="$TOLVANE_SESSION_DIR/openbox-ready"
    config=()
    if [ -n "$TOLVANE_SESSION_RC" ]; then config=(--config-file "$TOLVANE_SESSION_RC"); fi
    openbox --sm-disable "${config[@]}" --startup "touch \"$ready\"" >/dev/null 2>&1 &
    wm_pid=$!
    for _ in $(seq 1 400); do
      if [ -e "$ready" ] || ! kill -0 "$wm_pid" 2>/dev/null; then break; fi
      sleep 0.05
    done
    if [ ! -e "$ready" ]; then echo "desktop-session: openbox did not start" >&2; fi
  fi
  unset TOLVANE_SESSION_RC TOLVANE_SESSION_WM TOLVANE_SESSION_DIR
  "$@"
  status=$?
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null; wait "$wm_pid" 2>/dev/null; fi
  exit $status
' desktop-session "$@"
