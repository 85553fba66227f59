#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tolvane-server under wrk: asks per second and latency (p50, p99) at 1, 64, 256 and 1000
# connections, for instant answers (echo) and for answers streamed over ten seconds (echo
# "/slow" with 100 words); beside it, in the same run and over the same connections, nginx
# serving the instant answer's exact bytes as a static file: the floor to compare against.
# Both get the same number of threads (the server's I/O threads: the cores, at most 8).
# GET /health, which touches no store, shows the HTTP core alone. Each level ends with the
# ratios to nginx (goals: /health at least 0.5, asks at least 0.1 at 64 and 256 connections
# with p99 under 25 ms).
#   bench/server_http_bench.sh [BUILD_DIR (default build)] [SECONDS per level (default 10)]
set -euo pipefail
build=${1:-build}
secs=${2:-10}
server="$build/server/tolvane-server"
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "build tolvane-server first: $server is missing" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
threads=$(nproc); [ "$threads" -gt 8 ] && threads=8

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo bench-password | "$server" user add --db "$work/bench.db" bench@example.com >/dev/null
"$server" serve --db "$work/bench.db" --listen 127.0.0.1:0 >"$work/out" 2>"$work/log" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on //p' "$work/out")
token=$(curl -s -X POST "$url/auth/login" -d '{"email":"bench@example.com","password":"bench-password"}' |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')

mkdir -p "$work/www"
chmod 755 "$work" "$work/www" # nginx's workers run as another user
curl -s -N -X POST "$url/v1/ask" -H "Authorization: Bearer $token" -d '{"text":"hi"}' >"$work/www/answer"
chmod 644 "$work/www/answer"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
worker_rlimit_nofile 65536;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 16384; }
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    keepalive_requests 1000000;
    default_type text/event-stream;
    server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
sleep 0.5

slow="/slow"
for i in $(seq 0 99); do slow="$slow w$i"; done
for name in instant streamed; do
  text=hi; [ "$name" = streamed ] && text=$slow
  cat >"$work/$name.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"text":"$text"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
done

# "Requests/sec", p50 and p99 of one wrk run.
figures() {
  awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /^Requests\/sec/ {rps=$2}
       /Non-2xx/ {bad=$NF} /Socket errors/ {err=$0}
       END {printf "%10s/s  p50 %9s  p99 %9s", rps, p50, p99; if (bad) printf "  non-2xx %s", bad;
            if (err) printf "  (%s)", err}'
}

echo "tolvane-server $("$server" --version | cut -d' ' -f2), nginx $(nginx -v 2>&1 | cut -d/ -f2), $threads threads each, ${secs}s per level"
rate() { awk '{print $1}' <<<"$1" | tr -d '/s'; }
echo "instant answers (POST /v1/ask, echo), $(wc -c <"$work/www/answer") bytes:"
for c in 1 64 256 1000; do
  t=$threads; [ "$c" -lt "$t" ] && t=$c
  ours=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency --timeout 10s -s "$work/instant.lua" "$url/v1/ask" | figures)
  core=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency --timeout 10s "$url/health" | figures)
  floor=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency --timeout 10s "http://127.0.0.1:$port/answer" | figures)
  printf "  %5d connections  tolvane-server %s\n" "$c" "$ours"
  printf "                     GET /health    %s\n" "$core"
  printf "                     nginx static   %s\n" "$floor"
  awk -v a="$(rate "$ours")" -v h="$(rate "$core")" -v n="$(rate "$floor")" \
    'BEGIN {printf "                     ratio to nginx: asks %.3f, /health %.2f\n", a / n, h / n}'
done
echo "answers streamed over 10 s (100 deltas, one every 100 ms); latency is the whole answer:"
for c in 1 64 256 1000; do
  t=$threads; [ "$c" -lt "$t" ] && t=$c
  ours=$(wrk -t"$t" -c"$c" -d"$((secs + 15))s" --latency --timeout 30s -s "$work/streamed.lua" "$url/v1/ask" |
         figures)
  printf "  %5d connections  tolvane-server %s\n" "$c" "$ours"
done
