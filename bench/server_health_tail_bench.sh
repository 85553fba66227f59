#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The latency tail of GET /health when many connections open at once: each round starts a
# fresh tolvane-server and lets wrk open all its connections together, then prints p50,
# p99 and the slowest request. The first request of every connection waits until the
# server accepts it, so a slow accept shows here (and fades in a long run).
#   bench/server_health_tail_bench.sh [BUILD_DIR (default build)] [ROUNDS (default 3)] [SECONDS (default 3)]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
secs=${3:-3}
server="$build/server/tolvane-server"
command -v wrk >/dev/null || { echo "needs wrk (scripts/setup.sh installs it)" >&2; exit 1; }
[ -x "$server" ] || { echo "build tolvane-server first: $server is missing" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
threads=$(nproc); [ "$threads" -gt 8 ] && threads=8

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf "%-12s %-6s %10s %10s %10s %12s\n" connections round p50 p99 max requests/s
for connections in 256 512 1024 2048; do
  for round in $(seq "$rounds"); do
    rm -f "$work/db" "$work/out"
    "$server" serve --db "$work/db" --listen 127.0.0.1:0 >"$work/out" 2>/dev/null &
    server_pid=$!
    for _ in $(seq 100); do grep -q "listening on" "$work/out" && break; sleep 0.1; done
    url=$(sed -n 's/.*listening on //p' "$work/out")
    wrk -t"$threads" -c"$connections" -d"${secs}s" --latency "$url/health" >"$work/wrk"
    p50=$(awk '$1 == "50%" {print $2}' "$work/wrk")
    p99=$(awk '$1 == "99%" {print $2}' "$work/wrk")
    max=$(awk '$1 == "Latency" {print $4}' "$work/wrk")
    rate=$(awk '$1 == "Requests/sec:" {print $2}' "$work/wrk")
    printf "%-12s %-6s %10s %10s %10s %12s\n" "$connections" "$round" "$p50" "$p99" "$max" "$rate"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  done
done
