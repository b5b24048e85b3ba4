#!/usr/bin/env bash
# Slow and hostile clients against the release binary: slowhttptest in slowloris (slow headers)
# and slow-body modes, each with 1,000 connections, while a checker asks GET /health ten times a
# second. Prints, for each mode, the health latencies during the attack and the relay's open
# descriptors and RSS before, at the peak and after; fails when a health request failed, the
# relay ended, a registration was lost, or the descriptors did not come back to the baseline.
# Takes about four minutes; not part of scripts/test.sh.
#
# Usage: bench/slow-clients.sh [connections] [seconds-per-mode]   (default: 1000 90)
set -euo pipefail
cd "$(dirname "$0")/.."

connections=${1:-1000}
seconds=${2:-90}

bash scripts/install-deps.sh build robust
source bench/lib.sh relay-slow-clients
build_relay >/dev/null 2>&1

# The attack and the relay each need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

VRX_MESSAGE_PROXY_LISTEN_PORT=0 build/release/bin/notification-relay >"$work/relay.out" \
  2>"$work/relay.err" &
relay=$!
started+=("$relay")
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$work/relay.out")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "the relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }
base="http://127.0.0.1:$port"

descriptors() { ls "/proc/$relay/fd" | wc -l; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$relay/status"; }

curl -s -o /dev/null -H 'content-type: application/json' \
  -d '{"ip":"127.0.0.1","port":"1","method":"http","endpoint":"/kept"}' "$base/addClient"
curl -s -o /dev/null "$base/health"
sleep 1
baseline=$(descriptors)
failed=0

# Asks GET /health every 100 ms; one line per request: status and seconds taken.
checker() {
  while :; do
    curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' "$base/health" || true
    sleep 0.1
  done
}

# Samples the relay's descriptor count once a second.
sampler() {
  while :; do
    descriptors
    sleep 1
  done
}

latency_summary() {
  sort -k2 -n "$1" | awk '
    { n++; t[n] = $2 * 1000; if ($1 != "200") bad++ }
    END {
      if (n == 0) { print "no health requests"; exit }
      printf "%d health requests, %d failed; ms median %.1f, p99 %.1f, max %.1f\n",
        n, bad, t[int((n + 1) / 2)], t[(int(n * 0.99) > 0 ? int(n * 0.99) : 1)], t[n]
    }'
}

run_mode() {
  local name=$1
  shift
  echo "== $name: $connections connections for $seconds s"
  local rss_before
  rss_before=$(rss_kb)
  checker >"$work/$name.health" 2>/dev/null &
  started+=($!)
  local checker_pid=$!
  sampler >"$work/$name.fds" 2>/dev/null &
  started+=($!)
  local sampler_pid=$!

  slowhttptest -c "$connections" -r 200 -i 10 -x 24 -p 3 -l "$seconds" -g \
    -o "$work/$name" "$@" >"$work/$name.log" 2>&1 || true

  kill "$checker_pid" "$sampler_pid" 2>/dev/null || true
  wait "$checker_pid" "$sampler_pid" 2>/dev/null || true
  # slowhttptest's CSV: seconds, closed, pending, connected, service available (0 when not).
  awk -F, 'NR > 1 { if ($4 > peak) peak = $4; closed = $2; connected = $4; up = $5 }
    END { printf "slowhttptest: peak %d connected; at the end %d connected, %d closed by the relay;" \
            " service available at the end: %s\n", peak, connected, closed, (up > 0 ? "yes" : "no") }' \
    "$work/$name.csv"
  sed 's/\x1b\[[0-9;]*m//g' "$work/$name.log" | grep -a 'Exit status' || true
  latency_summary "$work/$name.health"
  [[ $(awk '$1 != "200"' "$work/$name.health" | wc -l) -eq 0 ]] || failed=1

  local peak after=0
  peak=$(sort -n "$work/$name.fds" | tail -1)
  for _ in $(seq 300); do
    after=$(descriptors)
    [[ $after -le $baseline ]] && break
    sleep 0.1
  done
  echo "descriptors: before $baseline, peak $peak, after $after;" \
    "RSS KiB: before $rss_before, after $(rss_kb)"
  [[ $after -le $baseline ]] || failed=1
  kill -0 "$relay" 2>/dev/null || { echo "the relay ended" >&2; exit 1; }
}

run_mode slowloris -H -t GET -u "$base/health"
run_mode slow-body -B -t POST -s 8192 -f application/json -u "$base/addClient"

if ! curl -s "$base/health" | grep -q '"http://127.0.0.1:1/kept"'; then
  echo "the registration made before the attacks is gone" >&2
  failed=1
fi
exit "$failed"
