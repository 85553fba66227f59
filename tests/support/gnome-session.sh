#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command inside a private headless GNOME Shell session on Wayland, with XWayland:
# its own D-Bus session bus (which activates the accessibility bus, the desktop portals
# with GNOME's backend, and dconf), a second dbus-daemon standing in for the system bus,
# gsd-media-keys for custom shortcuts, and the session's sockets exported (WAYLAND_DISPLAY,
# DISPLAY once XWayland listens). GNOME Shell refuses to run as root: as root the whole
# session runs as an unprivileged user (tests/support/as-unprivileged.sh). Exits with the
# command's status, or 77 when GNOME Shell is not installed.
#
#   gnome-session.sh COMMAND [ARGS...]
# The command finds GNOME Shell's log in TOLVANE_COMPOSITOR_LOG.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 1 ]; then
  echo "usage: gnome-session.sh COMMAND [ARGS...]" >&2
  exit 2
fi
# GNOME Shell 48 starts XWayland only where the X socket folder is open to all (1777), as a
# booted system has it; a fresh system (a chroot) may not have the folder yet.
if [ ! -e /tmp/.X11-unix ] || [ -O /tmp/.X11-unix ]; then
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
fi
if [ "$(id -u)" -eq 0 ] && [ -z "${TOLVANE_GNOME_INNER:-}" ]; then
  TOLVANE_GNOME_INNER=1 exec "$here/as-unprivileged.sh" "$0" "$@"
fi
command -v gnome-shell >/dev/null || { echo "skipped: gnome-shell is not installed" >&2; exit 77; }
command -v Xwayland >/dev/null || { echo "skipped: Xwayland is not installed" >&2; exit 77; }
[ -x /usr/libexec/gsd-media-keys ] || { echo "skipped: gnome-settings-daemon is not installed" >&2; exit 77; }
[ -x /usr/libexec/xdg-desktop-portal-gnome ] ||
  { echo "skipped: xdg-desktop-portal-gnome is not installed" >&2; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-gnome.XXXXXX")"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work/run}"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
# A home of its own: the session's settings (dconf), shortcuts and autostart entries must
# not reach the user's own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p -m 0700 "$HOME"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS QT_QPA_PLATFORM
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
export TOLVANE_GNOME_WORK="$work"
trap 'rm -rf "$work" 2>/dev/null || true' EXIT

# The stand-in system bus: GNOME Shell and the settings daemon look for services there
# (logind, accounts, NetworkManager) and carry on without them.
cat > "$work/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/system.conf" --nofork --nopidfile > /dev/null 2>&1 &
system_bus=$!
for _ in $(seq 1 100); do
  [ -S "$work/system_bus_socket" ] && break
  sleep 0.02
done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"

status=0
dbus-run-session -- bash -c '
  set -u
  work="$TOLVANE_GNOME_WORK"
  socket="wayland-tolvane-$$"
  # Settings through dconf, as in a desktop session: GNOME Shell and gsd-media-keys
  # read the custom shortcuts there. No animations, no welcome tour.
  gsettings set org.gnome.desktop.interface enable-animations false 2>/dev/null || true
  gsettings set org.gnome.desktop.a11y.applications screen-reader-enabled false 2>/dev/null || true
  gsettings set org.gnome.desktop.interface toolkit-accessibility true 2>/dev/null || true
  gsettings set org.gnome.shell welcome-dialog-last-shown-version "999" 2>/dev/null || true
  dbus-update-activation-environment XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_SESSION_DESKTOP \
    DBUS_SYSTEM_BUS_ADDRESS 2>/dev/null || true
  MUTTER_DEBUG_DUMMY_MODE_SPECS=1280x1024 \
    gnome-shell --headless --wayland --wayland-display "$socket" --virtual-monitor 1280x1024 \
    > "$work/compositor.log" 2>&1 &
  shell=$!
  # XWayland starts on demand; GNOME Shell writes its pid into the lock file of the X
  # display it listens on.
  display=""
  for _ in $(seq 1 400); do
    if [ -S "$XDG_RUNTIME_DIR/$socket" ] && [ -z "$display" ]; then
      for lock in /tmp/.X*-lock; do
        [ -r "$lock" ] || continue
        if [ "$(tr -d " \n" < "$lock")" = "$shell" ]; then
          display=":$(basename "$lock" | sed -e "s/^\.X//" -e "s/-lock$//")"
        fi
      done
    fi
    # The test presses its keys through mutter'\''s remote desktop, which comes last.
    if [ -n "$display" ] && busctl --user status org.gnome.Mutter.RemoteDesktop >/dev/null 2>&1; then break; fi
    kill -0 $shell 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$display" ] || ! kill -0 $shell 2>/dev/null; then
    echo "gnome-session: GNOME Shell did not start" >&2
    cat "$work/compositor.log" >&2
    kill $shell 2>/dev/null
    exit 2
  fi
  export WAYLAND_DISPLAY="$socket" DISPLAY="$display"
  # XWayland admits the clients that present the cookie GNOME Shell made for it.
  XAUTHORITY="$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)"
  export XAUTHORITY
  export TOLVANE_COMPOSITOR_LOG="$work/compositor.log" TOLVANE_COMPOSITOR=gnome
  dbus-update-activation-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY 2>/dev/null || true
  # The custom shortcuts run from gsd-media-keys.
  /usr/libexec/gsd-media-keys > "$work/media-keys.log" 2>&1 &
  keys=$!
  unset TOLVANE_GNOME_WORK TOLVANE_GNOME_INNER
  "$@"
  status=$?
  kill $keys 2>/dev/null
  kill $shell 2>/dev/null
  wait $shell 2>/dev/null
  if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
    fusermount -uz "$XDG_RUNTIME_DIR/doc" 2>/dev/null || fusermount3 -uz "$XDG_RUNTIME_DIR/doc" 2>/dev/null
  fi
  exit $status
' gnome-session "$@" || status=$?
kill $system_bus 2>/dev/null || true
exit $status
