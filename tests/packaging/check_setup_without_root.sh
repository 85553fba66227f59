#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/setup.sh run by a user who is not root and has no sudo, on a machine that lacks
# packages: it must install nothing, name what is missing and print the one command to
# run as root, and fail. The machine is played by a folder of commands: a dpkg-query that
# knows no package, an apt-get that records being called, no sudo.
#
#   check_setup_without_root.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-setup.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"
for tool in bash env grep id cat; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
printf '#!/bin/sh\necho "dpkg-query: no packages found matching $3" >&2\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\ntouch "%s/apt-get-called"\n' "$work" >"$work/bin/apt-get"
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"
cp "$source_dir/scripts/setup.sh" "$work/setup.sh"
chmod 755 "$work/setup.sh"

run=(env -i PATH="$work/bin" HOME="$work" bash "$work/setup.sh")
if [ "$(id -u)" -eq 0 ]; then
  # As root, the same as the user nobody.
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
fi
err="$("${run[@]}" 2>&1 </dev/null >/dev/null)"
status=$?

passed=0
failed=0
check() { local what="$1"; shift; if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi; }
check "setup.sh fails (status $status)" test "$status" -eq 1
check "it names the missing packages" grep -q "Debian packages are missing: build-essential cmake" <<<"$err"
check "it says why it cannot install them" grep -q "sudo is not installed" <<<"$err"
command_line="$(grep -E '^    apt-get update && apt-get install -y --no-install-recommends ' <<<"$err")"
check "it prints the one command to run as root" test -n "$command_line"
for package in file man-db xvfb openbox qt6-base-dev; do
  check "the command installs $package" grep -qE " $package( |\$)" <<<"$command_line"
done
# The command must work on this release: every package it names is one of its packages
# (Debian 13 has no clang-14 or libboost1.81-dev, say).
if command -v apt-cache >/dev/null; then
  read -ra named <<<"${command_line#*--no-install-recommends }"
  known="$(apt-cache show --no-all-versions "${named[@]}" 2>/dev/null | sed -n 's/^Package: //p')"
  for package in "${named[@]}"; do
    check "$package is a package of this release" grep -qx "$package" <<<"$known"
  done
fi
check "nothing was installed" test ! -e "$work/apt-get-called"
if [ "$failed" -ne 0 ]; then
  echo "--- setup.sh said:"
  echo "$err"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
