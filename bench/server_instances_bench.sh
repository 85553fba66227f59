#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Asks per second and latency (p50, p99) through the echo responder with 1, 2 and 4
# tolvane-server instances on one PostgreSQL database, beside one instance on an SQLite
# file, in the same run and with the same total number of connections. wrk drives each
# instance with its share of the connections (as a load balancer would spread them); the
# figures are the sum of the asks and the worst instance's percentiles.
#
#   bench/server_instances_bench.sh [BUILD_DIR (default build)] [SECONDS (default 10)] [CONNECTIONS (default 64)]
#
# Needs wrk and Debian's postgresql (the newest version installed). The cluster runs in a temporary folder with its
# default durability (fsync on), as the unprivileged test user when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-10}
connections=${3:-64}
server="$build/server/tolvane-server"
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
pgbin=${pgbin:-/usr/lib/postgresql/missing/bin}
unpriv="$root/tests/support/as-unprivileged.sh"
for tool in wrk curl "$pgbin/initdb" "$server"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tolvane-instances-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$unpriv" "$pgbin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# PostgreSQL of its own; the SQLite file stays in a private folder.
mkdir -m 0700 "$work/sqlite"
chmod 0711 "$work"
if [ "$(id -u)" -eq 0 ]; then
  "$unpriv" true
  mkdir "$work/pgroot" && chown "${TOLVANE_TEST_USER:-tolvane-test}:" "$work/pgroot"
else
  mkdir "$work/pgroot"
fi
echo bench-secret >"$work/pgroot/pw"
chmod 0644 "$work/pgroot/pw"
pgport=$(free_port)
"$unpriv" "$pgbin/initdb" -D "$work/pgroot/data" -U tolvane --auth-local=trust --auth-host=scram-sha-256 \
  --pwfile="$work/pgroot/pw" -E UTF8 --locale=C.UTF-8 >/dev/null
ln -s "$work/pgroot/data" "$work/pg"
"$unpriv" "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pgroot/log" -w \
  -o "-p $pgport -k $work/pgroot -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null
export PGPASSWORD=bench-secret
"$pgbin/psql" -X -q "postgresql://tolvane@127.0.0.1:$pgport/postgres" -c "CREATE DATABASE bench"
uri="postgresql://tolvane@127.0.0.1:$pgport/bench"

cat >"$work/ask.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"text":"Write a short line about the sea","app":"bench"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.2f %.2f %d\n", summary.requests, summary.duration,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.status + e.timeout))
end
LUA

# Starts one instance on a database; sets $instance_url.
start_instance() {
  local db=$1 port
  port=$(free_port)
  "$server" serve --db "$db" --listen "127.0.0.1:$port" >"$work/out.$port" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "listening" "$work/out.$port" 2>/dev/null && break
    sleep 0.05
  done
  instance_url="http://127.0.0.1:$port"
}

token_for() {
  curl -s -X POST -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","password":"bench-password","name":"bench","platform":"linux","client":"bench"}' \
    "$1/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

# Runs wrk against every URL at once with an equal share of the connections.
drive() {
  local label=$1
  shift
  local n=$# share=$((connections / $#)) i=0
  [ "$share" -ge 1 ] || share=1
  for url in "$@"; do
    TOKEN=$token wrk -t2 -c"$share" -d"${seconds}s" -s "$work/ask.lua" "$url/v1/ask" >"$work/wrk.$i" 2>&1 &
    i=$((i + 1))
  done
  wait_wrk
  awk -v label="$label" -v n="$n" -v secs="$seconds" '
    /^RESULT/ { req += $2; if ($4 > p50) p50 = $4; if ($5 > p99) p99 = $5; err += $6; dur = $3 }
    END { printf "%-26s %9.0f asks/s   p50 %7.2f ms   p99 %7.2f ms   errors %d\n", label, req / (dur / 1e6), p50, p99, err }' \
    "$work"/wrk.*
  rm -f "$work"/wrk.*
}
wait_wrk() { while pgrep -f "wrk -t2 .*$work/ask.lua" >/dev/null; do sleep 0.2; done; }

echo bench-password | "$server" user add --db "$work/sqlite/bench.db" bench@example.com >/dev/null
echo bench-password | "$server" user add --db "$uri" bench@example.com >/dev/null

echo "tolvane-server, echo answers, $connections connections in all, ${seconds} s each, $(nproc) cores"
start_instance "$work/sqlite/bench.db"
token=$(token_for "$instance_url")
drive "SQLite, 1 instance" "$instance_url"
kill "${pids[-1]}"

urls=()
for n in 1 2 4; do
  while [ ${#urls[@]} -lt "$n" ]; do
    start_instance "$uri"
    urls+=("$instance_url")
  done
  token=$(token_for "${urls[0]}")
  drive "PostgreSQL, $n instance$([ "$n" -gt 1 ] && echo s)" "${urls[@]}"
done
"$pgbin/psql" -X -q -A -t "$uri" -c "SELECT 'asks stored in PostgreSQL: ' || COUNT(*) FROM asks"
