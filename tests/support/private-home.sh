#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with a new, empty HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, removed
# afterwards, so that settings, the configuration and the instance socket never leak
# between tests, parallel runs or the user's own session. Exits with the command's status.
#   private-home.sh COMMAND [ARGS...]
set -euo pipefail
home="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-home.XXXXXX")"
cleanup() {
  # A document portal started on demand may have mounted its file system in the runtime
  # folder; it must not turn the command's status into a failure.
  if mountpoint -q "$home/runtime/doc" 2>/dev/null; then
    fusermount3 -u -z "$home/runtime/doc" 2>/dev/null || umount -l "$home/runtime/doc" 2>/dev/null || true
  fi
  rm -rf "$home" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -m 0700 "$home/.config" "$home/runtime"
status=0
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" "$@" || status=$?
exit "$status"
