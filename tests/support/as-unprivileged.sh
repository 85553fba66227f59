#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command as an unprivileged user, for servers that refuse to run as root
# (PostgreSQL, sway). As root: the user "tolvane-test" (made on first use, no login shell,
# no password) runs the command with its own HOME and XDG_RUNTIME_DIR under a temporary
# folder; the command's files must be readable by that user (use a folder it owns).
# As any other user: runs the command as it is.
#
#   as-unprivileged.sh COMMAND [ARGS...]
# Environment: TOLVANE_TEST_USER overrides the user's name.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: as-unprivileged.sh COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi

user=${TOLVANE_TEST_USER:-tolvane-test}
if ! id -u "$user" >/dev/null 2>&1; then
  # Two tests may make the user at the same moment: serialise, then look again.
  exec 9>/run/lock/tolvane-test-user.lock
  flock 9
  id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  flock -u 9
fi
uid=$(id -u "$user")
# A program in a checkout inside a folder closed to other users (root's home, /root, is
# 0700) cannot be run by that user (a script cannot be read by its interpreter, a binary
# not executed): say so and skip (77) instead of failing with "Permission denied"
# (scripts/test.sh names every "skipped:" line).
program=$1
case "$program" in
  */*) ;;
  *) program=$(type -P "$program" || echo "$program") ;;
esac
need=-x
[ "$(head -c 2 "$program" 2>/dev/null)" = '#!' ] && need=-r
if ! setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups -- test "$need" "$program"; then
  echo "skipped: the test user $user cannot run $1: a folder above it is closed to other" \
    "users (such as /root); to run it, check the repository out where others may enter." >&2
  exit 77
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-unpriv.XXXXXX")
chown "$user:" "$home"
chmod 0700 "$home"
mkdir -m 0700 "$home/run"
chown "$user:" "$home/run"
# A file system a session left mounted below must not turn the command's status into a
# failure.
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
# setpriv (util-linux) keeps the environment but for what is set here.
status=0
HOME="$home" XDG_RUNTIME_DIR="$home/run" USER="$user" LOGNAME="$user" \
  setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups -- "$@" || status=$?
exit "$status"
