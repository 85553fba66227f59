#!/usr/bin/env bash
# Renders the server's web pages (login, account, history) with headless Chromium into
# docs/, from a throw-away server on 127.0.0.1 filled with a sample account.
#   scripts/server-screenshots.sh [build-dir]     (needs Debian's chromium)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server="${1:-$root/build}/server/tolvane-server"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

password=$(head -c 18 /dev/urandom | base64)
printf '%s\n' "$password" | "$server" user add --db "$work/s.db" ada@example.com --plan pro >/dev/null
"$server" serve --db "$work/s.db" --listen 127.0.0.1:0 --daily-limit 100 >"$work/out" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'listening on' "$work/out" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*' "$work/out")

json() { python3 -c 'import json,sys; print(json.dumps(dict(a.split("=",1) for a in sys.argv[1:])))' "$@"; }
token=""
for device in "ada-thinkpad mac" "Pixel-8 android"; do
  set -- $device
  token=$(curl -fsS -X POST "$url/auth/login" -d "$(json email=ada@example.com "password=$password" client=app "name=$1" "platform=$2")" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
done
while IFS='|' read -r text selection app; do
  body=$(json "text=$text" "app=$app" ${selection:+"selection=$selection"})
  curl -fsS -N -X POST "$url/v1/ask" -H "Authorization: Bearer $token" -d "$body" >/dev/null
done <<'ASKS'
Make this friendlier|Send me the report by 5.|Thunderbird
Summarise the thread in two sentences||Firefox
Translate to German|See you tomorrow|Slack
ASKS

# The sign-in form is posted from a page on another port of the same host, so the
# SameSite=Strict session cookie lands in the profile used for the later shots.
cat >"$work/login.html" <<HTML
<!DOCTYPE html><form id=f method=post action="$url/login"><input name=email value="ada@example.com">
<input name=password value="$password"></form><script>document.getElementById('f').submit()</script>
HTML
(cd "$work" && exec python3 -m http.server 0 --bind 127.0.0.1 >"$work/http.log" 2>&1) &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'port' "$work/http.log" && break; sleep 0.1; done
helper_port=$(grep -o 'port [0-9]*' "$work/http.log" | grep -o '[0-9]*')

shot() {
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1100,820 \
    --user-data-dir="$work/profile" "$@" 2>/dev/null
}
shot --screenshot="$root/docs/server-login.png" "$url/login" >/dev/null
shot --virtual-time-budget=4000 --screenshot="$work/ignored.png" "http://127.0.0.1:$helper_port/login.html" >/dev/null
shot --screenshot="$root/docs/server-account.png" "$url/app" >/dev/null
shot --screenshot="$root/docs/server-history.png" "$url/app#history" >/dev/null
echo "wrote docs/server-login.png docs/server-account.png docs/server-history.png"
