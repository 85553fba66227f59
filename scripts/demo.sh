#!/usr/bin/env bash
# Quick start: installs what is missing, builds tolvane and tolvane-server, starts a local
# server with a demo account on 127.0.0.1, signs this computer in and streams one answer.
#
#   scripts/demo.sh [--stop] [-- SERVER-OPTIONS...]
#
#   --stop            stop the demo server at the end, also one that an earlier run started
#   -- OPTIONS        handed to `tolvane-server demo` when this run starts the server, e.g.
#                     -- --responder openai --upstream http://127.0.0.1:8080/v1 --model NAME
#
# Environment: TOLVANE_BUILD_DIR (default: build), TOLVANE_DEMO_DIR (server data and log,
# default ~/.local/share/tolvane-demo), TOLVANE_DEMO_PORT (default 8787).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
state=${TOLVANE_DEMO_DIR:-$HOME/.local/share/tolvane-demo}
port=${TOLVANE_DEMO_PORT:-8787}
url="http://127.0.0.1:$port"
stop_after=false
server_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stop) stop_after=true ;;
    --) shift; server_args=("$@"); break ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

step() { printf '\n== %s\n' "$*"; }

step "Dependencies"
"$root/scripts/setup.sh"

step "Build ($build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tolvane tolvane-server

mkdir -p "$state"
chmod 700 "$state"
db="$state/server.db"
log="$state/server.log"
pidfile="$state/server.pid"
server_pid=""
tolvane="$build/app/tolvane"

# The pid of the demo server an earlier run started, when it still runs.
earlier_server() {
  local pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "tolvane-server demo --db $db --listen" || return 1
  echo "$pid"
}

step "Server ($url)"
if curl -fsS --max-time 2 "$url/health" >/dev/null 2>&1; then
  echo "A server already answers on $url; using it."
  if [ ${#server_args[@]} -gt 0 ]; then
    echo "note: the options after -- apply only to a server this run starts; stop this one first" \
      "(scripts/demo.sh --stop) or set TOLVANE_DEMO_PORT."
  fi
  if [ ! -s "$db.demo-password" ]; then
    echo "error: it was not started by this script (no $db.demo-password). Stop it, or set TOLVANE_DEMO_PORT." >&2
    exit 1
  fi
else
  "$build/server/tolvane-server" demo --db "$db" --listen "127.0.0.1:$port" ${server_args[@]+"${server_args[@]}"} \
    >"$log" 2>&1 &
  server_pid=$!
  echo "$server_pid" >"$pidfile"
  for _ in $(seq 1 150); do
    grep -q "listening on" "$log" 2>/dev/null && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "error: tolvane-server did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  grep -q "listening on" "$log" || { echo "error: tolvane-server did not start in 15 s; see $log" >&2; exit 1; }
  grep '^Demo account' "$log" || true
  echo "Log: $log"
fi

step "Sign in"
VORNIK_PASSWORD="$(cat "$db.demo-password")" "$tolvane" --signin "$url" demo@tolvane.local

step "Ask"
if [ ${#server_args[@]} -gt 0 ]; then
  "$tolvane" --ask "Greet a new Tolvane user in one short sentence."
else
  # "/slow " makes the echo responder pause between words, so the stream is visible.
  "$tolvane" --ask "/slow Hello from Tolvane, streamed to you word by word"
fi

if $stop_after; then
  [ -n "$server_pid" ] || server_pid=$(earlier_server) || true
  if [ -n "$server_pid" ]; then
    kill "$server_pid"
    for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$pidfile"
    echo
    echo "Demo server stopped (its data stays in $state). Run this script again to start it."
  else
    echo
    echo "The server on $url was not started by this script; it keeps running."
  fi
else
  [ -n "$server_pid" ] || server_pid=$(earlier_server) || true
  echo
  echo "The demo server keeps running${server_pid:+ (pid $server_pid)} on $url; its log is $log."
  echo "Stop it with: ${server_pid:+kill $server_pid, or }$root/scripts/demo.sh --stop"
  echo "Ask again:    $tolvane --ask \"Write a haiku about the sea\""
  echo "Tray app:     $tolvane"
  echo "Account pages: $url/app (sign in there with demo@tolvane.local and the password in $db.demo-password)"
fi
