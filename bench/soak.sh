#!/usr/bin/env bash
# A soak of the release binary: wrk mixes the three routes for 60 seconds (12 in 20 requests
# GET /health, 7 POST /addClient refreshing two receivers, 1 POST /notify fanning out to them),
# while the relay's RSS is sampled every 5 seconds. The two receivers are the relay's own
# GET-only /health, so every notification makes two real deliveries, answered 404.
# Prints wrk's summary, the socket errors and the RSS samples; fails on any socket error, any
# answer that is not 2xx, or an RSS that moves more than 5 % after the 10-second warm-up.
# Not part of scripts/test.sh.
#
# Usage: bench/soak.sh [seconds] [connections]   (default: 60 64)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
connections=${2:-64}
warmup=10

bash scripts/install-deps.sh build robust
source bench/lib.sh relay-soak
build_relay >/dev/null 2>&1

VRX_MESSAGE_PROXY_LISTEN_PORT=0 build/release/bin/notification-relay >/dev/null \
  2>"$work/relay.err" &
relay=$!
started+=("$relay")
port=""
for _ in $(seq 100); do
  # The relay's listening socket, as the kernel reports it.
  port=$(ss -ltnpH 2>/dev/null | sed -n "s/.*:\([0-9]*\) .*pid=$relay,.*/\1/p" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "the relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }

cat >"$work/mix.lua" <<'EOF'
-- 12 in 20 requests ask for health, 7 refresh one of two registrations, 1 is a notification.
local port = os.getenv("SOAK_PORT")
local registrations = {}
for i, endpoint in ipairs({ "/health", "/health?second" }) do
  registrations[i] = '{"ip":"127.0.0.1","port":"' .. port .. '","method":"http","endpoint":"' ..
      endpoint .. '"}'
end
local note = '{"title":"soak","body":"steady","app":"soak","timeout_ms":1000}'
local json = { ["Content-Type"] = "application/json" }
local n = 0

request = function()
  n = n + 1
  local k = n % 20
  if k == 0 then
    return wrk.format("POST", "/notify", json, note)
  elseif k <= 7 then
    return wrk.format("POST", "/addClient", json, registrations[k % 2 + 1])
  end
  return wrk.format("GET", "/health")
end
EOF

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$relay/status"; }
(
  for ((t = 0; t <= seconds; t += 5)); do
    echo "$t $(rss_kb)"
    sleep 5
  done
) >"$work/rss" &
sampler_pid=$!
started+=("$sampler_pid")

SOAK_PORT=$port wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$work/mix.lua" \
  "http://127.0.0.1:$port" | tee "$work/wrk.out"
wait "$sampler_pid" || true
sampler_pid=""

failed=0
socket_errors=$(sed -n 's/^ *Socket errors: *//p' "$work/wrk.out")
echo "socket errors: ${socket_errors:-none}"
[[ -z $socket_errors ]] || failed=1
if grep -q 'Non-2xx or 3xx responses' "$work/wrk.out"; then failed=1; fi
kill -0 "$relay" 2>/dev/null || { echo "the relay ended" >&2; exit 1; }

echo "RSS KiB every 5 s: $(awk '{print $2}' "$work/rss" | paste -sd ' ')"
awk -v warmup="$warmup" '
  $1 == warmup { ref = $2 }
  $1 >= warmup { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2; last = $2 }
  END {
    spread = (max - min) * 100 / ref
    printf "after the %d s warm-up: %d KiB at %d s, then min %d, max %d, last %d: spread %.1f %% of it\n",
      warmup, ref, warmup, min, max, last, spread
    exit spread > 5
  }' "$work/rss" || failed=1
exit "$failed"
