#!/usr/bin/env bash
# Request bodies that trickle, for each relay binary given: <connections> connections each send
# the head of a POST /addClient with a 16,000,000-byte content-length, <burst> bytes of the body
# at once, then one byte every 10 s (bench/trickle_body.py). Prints, per binary, when the relay
# closed them (or how many were still open after <cap> seconds), its peak RSS, and whether
# GET /health answered meanwhile. Not part of scripts/test.sh.
#
# Usage: bench/trickle_body.sh [connections] [burst-bytes] [cap-seconds] [relay-binary...]
#        (default: 40 2000000 150 build/release/bin/notification-relay, built here)
set -euo pipefail
cd "$(dirname "$0")/.."

connections=${1:-40}
burst=${2:-2000000}
cap=${3:-150}
shift $(($# < 3 ? $# : 3))
binaries=("$@")

source bench/lib.sh relay-trickle-body
if ((${#binaries[@]} == 0)); then
  build_relay >/dev/null
  binaries=(build/release/bin/notification-relay)
fi

for binary in "${binaries[@]}"; do
  echo "== $binary: $connections bodies, $burst bytes at once, then a byte every 10 s"
  start_relay_at "$work/relay.log" "$binary"
  python3 bench/trickle_body.py "$relay_port" "$connections" "$burst" 10 "$cap" &
  attack=$!
  started+=("$attack")
  sleep 5
  health=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$relay_port/health" || true)
  echo "GET /health during the attack: status ${health% *}, ${health#* } s"
  wait "$attack" || true
  echo "relay peak RSS: $(awk '/^VmHWM:/ {print $2, $3}' "/proc/$relay_pid/status")"
  stop_relay "$relay_pid"
done
