#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that a newcomer's fresh machine runs the README's commands: makes a minimal
# Debian (debootstrap --variant=minbase, plus git; Debian 13 "trixie" or Debian 12
# "bookworm") in a temporary folder, clones this repository into it with that system's
# own git, runs scripts/setup.sh there, then scripts/demo.sh (with --demo) and
# scripts/test.sh, and prints how long each step took and how much disk it used. Takes
# about 10 minutes and 9 GB on a 15-core machine with a fast mirror (see the README for
# the figures); run it by hand, as root:
#
#   scripts/fresh-debian-check.sh [--release NAME] [--demo] [--no-test] [--keep]
#                                 [--dir DIR] [--checkout DIR] [--mirror URL]
#                                 [--hf-cache DIR]
#
#   --release   trixie (Debian 13, the default) or bookworm (Debian 12)
#   --demo      also run scripts/demo.sh --stop (after setup, before the tests)
#   --no-test   leave scripts/test.sh out
#   --keep      keep the folder afterwards (enter it with: chroot DIR bash)
#   --dir DIR   where the system goes (an empty or missing folder; default: a new
#               folder under /var/tmp)
#   --checkout  where the clone goes inside the system (default /root/tolvane, as root's
#               clone would be; the Wayland and database tests run as another user and
#               skip there, since /root is closed to others: /srv/tolvane runs them)
#   --mirror    the Debian mirror (default http://deb.debian.org/debian)
#   --hf-cache  a Hugging Face hub cache holding the speech model the tests use
#               (whisper-tiny), copied into the clone's build folder: the tests run
#               offline, where the model fixture only checks the files it finds
#
# What is cloned is the commit checked out here (HEAD), not uncommitted changes. The demo
# and the tests run in a network namespace of their own that has only a loopback
# interface, so they can reach nothing outside and collide with nothing on this machine;
# only debootstrap and setup.sh use the network. JOBS, SKIP_SANITIZE, SKIP_FUZZ and
# FUZZ_SECONDS are handed to scripts/test.sh.
set -euo pipefail

# All in one function: bash reads it whole before running it, so editing this file
# while a check runs (they are long) cannot change the running one.
main() {
all_args=("$@")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=""
keep=false
run_demo=false
run_test=true
mirror=http://deb.debian.org/debian
release=trixie
checkout=/root/tolvane
hf_cache=""
while [ $# -gt 0 ]; do
  case "$1" in
    --release) release=${2:?--release needs a name}; shift ;;
    --checkout) checkout=${2:?--checkout needs a folder}; shift ;;
    --hf-cache) hf_cache=$(cd "${2:?--hf-cache needs a folder}" && pwd); shift ;;
    --demo) run_demo=true ;;
    --no-test) run_test=false ;;
    --keep) keep=true ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --mirror) mirror=${2:?--mirror needs a URL}; shift ;;
    -h | --help) sed -n '3,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-debian-check: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$release" in
  trixie) release_name="Debian 13" ;;
  bookworm) release_name="Debian 12" ;;
  *) echo "fresh-debian-check: --release is trixie or bookworm, not $release" >&2; exit 2 ;;
esac
case "$checkout" in
  /*) ;;
  *) echo "fresh-debian-check: --checkout needs an absolute folder, not $checkout" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian-check: debootstrap and chroot need root. As root, run:" >&2
  echo "    $0 ${all_args[*]}" >&2
  exit 1
fi
for tool in debootstrap unshare chroot ip git; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fresh-debian-check: $tool is missing; install it with: apt-get install -y debootstrap iproute2 git" >&2
    exit 1
  fi
done

# Everything below runs in a private mount and process namespace: the folder's mounts
# disappear and every process started inside is ended when this script ends, however
# it ends.
if [ "${TOLVANE_FRESH_INSIDE:-}" != 1 ]; then
  export TOLVANE_FRESH_INSIDE=1
  args=()
  $run_demo && args+=(--demo)
  $run_test || args+=(--no-test)
  $keep && args+=(--keep)
  [ -n "$dir" ] && args+=(--dir "$dir")
  args+=(--mirror "$mirror" --release "$release" --checkout "$checkout")
  [ -z "$hf_cache" ] || args+=(--hf-cache "$hf_cache")
  exec unshare --mount --pid --fork --kill-child --propagation private -- "$0" "${args[@]}"
fi

if [ -z "$dir" ]; then
  dir=$(mktemp -d /var/tmp/tolvane-fresh.XXXXXX)
elif [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  echo "fresh-debian-check: $dir is not empty" >&2
  exit 2
fi
mkdir -p "$dir"
# The folder is the new system's root directory: open to its other users (mktemp makes
# it 0700), or no program runs as anyone but root in there.
chmod 0755 "$dir"
dir=$(cd "$dir" && pwd)
cleanup() {
  if ! $keep; then
    # The mounts live in this namespace only; unmount them before removing the tree.
    umount -R "$dir/dev" "$dir/proc" "$dir/sys" 2>/dev/null || true
    rm -rf --one-file-system "$dir"
  else
    echo "kept: $dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes here are not part of the check (it clones HEAD)"
fi

step() { printf '\n== %s\n' "$*"; }
summary=()
seconds() { date +%s; }
elapsed() { local s=$(($(seconds) - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
disk() { du -sxm "$@" 2>/dev/null | awk '{ s += $1 } END { printf "%.1f GB", s / 1024 }'; }
record() { summary+=("$(printf '%-28s %8s   disk %s' "$1" "$2" "$3")"); }

# What is handed to scripts/test.sh, from this environment (numbers and 0/1 only).
pass_on=()
for name in JOBS SKIP_SANITIZE SKIP_FUZZ FUZZ_SECONDS; do
  value=${!name:-}
  [ -z "$value" ] && continue
  if ! [[ $value =~ ^[0-9]+$ ]]; then
    echo "fresh-debian-check: $name must be a number, not $value" >&2
    exit 2
  fi
  pass_on+=("$name=$value")
done

# A clean environment, as a login on the fresh machine would have it.
in_chroot() {
  chroot "$dir" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${pass_on[@]}" "$@"
}
# The same in a network namespace that has only a loopback interface. unshare starts a
# new process, so the chroot command goes through a small wrapper script.
make_offline_wrapper() {
  cat >"$dir.offline" <<EOF
#!/bin/bash
exec chroot "$dir" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \\
  TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\
  ${pass_on[*]} "\$@"
EOF
  chmod 700 "$dir.offline"
}
in_chroot_offline() {
  unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$dir.offline" "$@"
}

step "debootstrap minbase $release ($release_name) + git into $dir"
start=$(seconds)
debootstrap --variant=minbase --include=git "$release" "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 || {
  tail -30 "$dir.debootstrap.log"
  exit 1
}
record "debootstrap" "$(elapsed "$start")" "$(disk "$dir")"
cp /etc/resolv.conf "$dir/etc/resolv.conf"
# debootstrap writes no /etc/hosts; an installed Debian has this one (without it
# "localhost" does not resolve).
if [ ! -e "$dir/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
fi
mount -t proc proc "$dir/proc"
mount -t sysfs sys "$dir/sys"
mount --rbind /dev "$dir/dev"
mount --make-rslave "$dir/dev"
make_offline_wrapper
trap 'rm -f "$dir.offline" "$dir.debootstrap.log"; cleanup' EXIT

step "clone (the fresh system's git)"
git -C "$root" bundle create "$dir/root/tolvane.bundle" HEAD >/dev/null 2>&1
in_chroot mkdir -p "$(dirname "$checkout")"
in_chroot git clone -q /root/tolvane.bundle "$checkout"
rm "$dir/root/tolvane.bundle"
echo "cloned $(git -C "$root" rev-parse --short HEAD) into $checkout"
if [ -n "$hf_cache" ]; then
  mkdir -p "$dir$checkout/build"
  cp -a "$hf_cache" "$dir$checkout/build/hf-cache"
  chown -R 0:0 "$dir$checkout/build"
  echo "copied the model cache $hf_cache ($(du -sh "$hf_cache" | cut -f1)) into $checkout/build/hf-cache"
fi

failed=()
step "scripts/setup.sh"
start=$(seconds)
if in_chroot bash -c 'cd "$0" && scripts/setup.sh' "$checkout"; then
  record "scripts/setup.sh" "$(elapsed "$start")" "$(disk "$dir")"
else
  failed+=("setup")
fi

if $run_demo && [ ${#failed[@]} -eq 0 ]; then
  step "scripts/demo.sh --stop (loopback only)"
  start=$(seconds)
  if in_chroot_offline bash -c 'cd "$0" && scripts/demo.sh --stop' "$checkout"; then
    record "scripts/demo.sh" "$(elapsed "$start")" "build $(disk "$dir$checkout/build")"
  else
    failed+=("demo")
  fi
fi

if $run_test && [ ${#failed[@]} -eq 0 ]; then
  step "scripts/test.sh (loopback only)"
  start=$(seconds)
  if in_chroot_offline bash -c 'cd "$0" && scripts/test.sh' "$checkout"; then
    :
  else
    failed+=("test")
  fi
  t=$checkout
  record "scripts/test.sh" "$(elapsed "$start")" \
    "$(disk "$dir$t/build") + $(disk "$dir$t/build-sanitize") + $(disk "$dir$t/build-fuzz")"
fi

step "summary"
printf '%s\n' "${summary[@]}"
echo "whole system: $(disk "$dir")"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "fresh $release_name: all passed"
}

main "$@"; exit
