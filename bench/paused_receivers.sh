#!/usr/bin/env bash
# Receivers that keep failing, paused (VRX_PAUSE_AFTER_FAILURES=1), and the event loop's steps:
# <receivers> receivers (default 300000) at a loopback port where nothing listens, then two
# `/notify`. The first is refused by each receiver and pauses each; the second finds every one
# paused and gives each a skipped record without a delivery. For each it prints the answer time,
# the records and, for a relay built with -DRELAY_LOOP_STEPS=ON (bench/loop_steps.sh), the
# longest step of the event loop in CPU time (wall time in brackets), the steps of 20 ms or more,
# and what the longest was; the longest steps, with where they were, go to BENCH_STEPS_DETAILS.
#
# Usage: BENCH_RELAY=<binary> bash bench/paused_receivers.sh [receivers]   (about a minute)
set -euo pipefail
cd "$(dirname "$0")/.."

receivers=${1:-300000}
details=${BENCH_STEPS_DETAILS:-/dev/null}
bash scripts/install-deps.sh build bench >&2
source bench/lib.sh paused-receivers
if [[ -z ${BENCH_RELAY:-} ]]; then build_bench notification-relay load_client; else build_bench load_client; fi
relay=${BENCH_RELAY:-build/release/bin/notification-relay}
client=build/release/bench/load_client

refused=$("$client" free-port)
start_relay_at "$work/relay.log" "$relay" env LOOP_STEPS_FILE="$work/relay.steps" \
  LOOP_STEPS_SAMPLE_MS=3 VRX_PAUSE_AFTER_FAILURES=1
"$client" register "$relay_port" 0 "$receivers" "$refused" /r >/dev/null
echo "| \`/notify\` | answer | records | longest loop step, CPU (wall) | steps ≥ 20 ms CPU | the longest step | load |"
echo "|---|---|---|---|---|---|---|"
for label in "the first: every delivery refused" "the second: every receiver paused"; do
  from=$EPOCHREALTIME
  seconds=$(curl -sS -m 900 -o "$work/answer.json" -w '%{time_total}' -H 'content-type: application/json' \
    --data-binary '{"title":"t","body":"b"}' "http://127.0.0.1:$relay_port/notify")
  to=$EPOCHREALTIME
  records=$({ grep -o '"forwarded_to"' "$work/answer.json" || true; } | wc -l)
  ((records == receivers)) || fail "/notify answered $records records, not $receivers"
  sleep 0.2 # the instrument writes a step as it ends
  echo "$label:" >>"$details"
  read -r cpu wall over _ what < <(python3 bench/loop_steps.py "$work/relay.steps" "$relay" \
    "$from" "$to" "$details")
  echo "| $label | $seconds s | $records | **$cpu** ($wall) ms | $over | $what | $(cut -d' ' -f1 /proc/loadavg) |"
done
