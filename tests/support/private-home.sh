#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with a new, empty HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, removed
# afterwards, so that settings, the configuration and the instance socket never leak
# between tests, parallel runs or the user's own session. Exits with the command's status.
#   private-home.sh COMMAND [ARGS...]
set -euo pipefail
home="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-home.XXXXXX")"
trap 'rm -rf "$home"' EXIT
trap 'exit 130' INT TERM
mkdir -m 0700 "$home/.config" "$home/runtime"
status=0
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" "$@" || status=$?
exit "$status"
