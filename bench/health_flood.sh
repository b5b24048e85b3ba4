#!/usr/bin/env bash
# The health flood: a relay holding many receivers, connections asking GET /health without
# pause, and meanwhile one connection registering new receivers one after another, timed. Every
# health answer is checked: 200, the whole report, and current (it lists every registration
# answered before it was asked, and the newest of them last). Each relay binary given is measured
# in turn, the order changing from one repeat to the next; the table gives medians of the repeats.
#
# Usage: bash bench/health_flood.sh [--quick] [relay-binary...]
#   default binary: the release relay built here (build/release/bin/notification-relay)
#   --quick   10,000 receivers, 2 s, 1 repeat: checks that the instrument works
#   HEALTH_RECEIVERS (100000), HEALTH_CONNECTIONS (8), HEALTH_SECONDS (10), HEALTH_REPEATS (3)
# Goal: /addClient p99 ≤ 30 ms with 100,000 receivers and 8 connections asking /health.
set -euo pipefail
cd "$(dirname "$0")/.."

receivers=${HEALTH_RECEIVERS:-100000} connections=${HEALTH_CONNECTIONS:-8}
seconds=${HEALTH_SECONDS:-10} repeats=${HEALTH_REPEATS:-3}
if [[ ${1:-} == --quick ]]; then
  shift
  receivers=10000 seconds=2 repeats=1
fi

bash scripts/install-deps.sh build bench >&2
cmake --preset bench >/dev/null
cmake --build --preset bench --target notification-relay load_client >&2
client=build/release/bench/load_client
binaries=("$@")
[[ ${#binaries[@]} -gt 0 ]] || binaries=(build/release/bin/notification-relay)

work=$(mktemp -d /tmp/relay-health-flood.XXXXXX)
relay_pid=
cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "health_flood: $*" >&2
  exit 1
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One measurement: a fresh relay, filled, flooded; prints the client's figures.
measure() {
  local binary=$1 port figures
  VRX_MESSAGE_PROXY_LISTEN_PORT=0 "$binary" >"$work/relay.log" 2>&1 &
  relay_pid=$!
  port=
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$work/relay.log")
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || fail "no listening line from $binary"
  "$client" register "$port" 0 "$receivers" 9 /r/ >/dev/null || fail "filling $binary failed"
  figures=$("$client" health-flood "$port" "$receivers" "$connections" "$seconds" 9 /r/) ||
    fail "the flood against $binary failed"
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  echo "$figures"
}

declare -A runs
for ((r = 0; r < repeats; r++)); do
  order=("${binaries[@]}")
  if ((r % 2)); then
    order=()
    for ((i = ${#binaries[@]} - 1; i >= 0; i--)); do order+=("${binaries[i]}"); done
  fi
  for b in "${order[@]}"; do
    echo "repeat $((r + 1)): $b ..." >&2
    runs[$b]+="$(measure "$b")"$'\n'
  done
done

echo
echo "Health flood ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores): $receivers receivers," \
  "$connections connections asking GET /health without pause, /addClient of new receivers on one" \
  "connection for ${seconds}s; medians of $repeats repeats"
echo
echo "| relay | /addClient p50 | p99 | max | registrations | health answers (all checked) | health median | p99 ≤ 30 ms |"
echo "|---|---|---|---|---|---|---|---|"
for b in "${binaries[@]}"; do
  col() { awk -v c="$1" 'NF {print $c}' <<<"${runs[$b]}"; }
  p50=$(median $(col 1)) p99=$(median $(col 2)) max=$(median $(col 3))
  regs=$(median $(col 4)) answers=$(median $(col 5)) health=$(median $(col 6))
  met=$(awk -v v="$p99" 'BEGIN {print (v <= 30000) ? "yes" : "**no**"}')
  printf '| %s | %.2f ms | %.2f ms | %.2f ms | %d | %d | %.2f ms | %s |\n' "$b" \
    "$(awk -v v="$p50" 'BEGIN {print v / 1000}')" "$(awk -v v="$p99" 'BEGIN {print v / 1000}')" \
    "$(awk -v v="$max" 'BEGIN {print v / 1000}')" "$regs" "$answers" "$health" "$met"
done
