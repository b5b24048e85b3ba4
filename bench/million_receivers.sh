#!/usr/bin/env bash
# A registry of a million receivers and the event loop. The relay is filled with one receiver that
# accepts connections and never answers, then with a million receivers whose URLs curl refuses at
# once (port "1x": no socket, so a fan-out of a million takes seconds, not hours). Then, while a
# client asks `HEAD /health` every 10 ms on a connection of its own, it posts one `/notify`, and
# then five at once. Each fan-out first waits 30 s for the silent receiver, holding its snapshot,
# and then fails the million others one after another, so the probes see the removal pass and the
# snapshot, the deliveries and the end of the fan-out with its reply of a million records.
#
# For each phase it prints the /notify answer time, the probes' count, p50, p99 and maximum (the
# longest time the event loop kept a client waiting), and the relay's RSS: before, 8 s in (the
# fan-outs hold their snapshots and nothing else yet) and its peak (VmHWM, reset before each
# phase), which includes the replies of a million records (about 140 MB each).
#
# Usage: bash bench/million_receivers.sh [receivers]     (default 1000000; about 3 minutes a relay)
#   BENCH_RELAY=<binary> measures that relay binary instead of the one built here;
#   BENCH_BEFORE=<binary> measures a second binary first, in the same run (each relay is stopped
#   before the next one starts).
set -euo pipefail
cd "$(dirname "$0")/.."

receivers=${1:-1000000}
bash scripts/install-deps.sh build bench >&2
source bench/lib.sh million-receivers
if [[ -z ${BENCH_RELAY:-} ]]; then build_bench notification-relay load_client; else build_bench load_client; fi
relay=${BENCH_RELAY:-build/release/bin/notification-relay}
client=build/release/bench/load_client

# The silent receiver: the kernel accepts its connections, nobody reads them.
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4096)
print(s.getsockname()[1], flush=True); time.sleep(86400)' >"$work/silent.port" &
started+=($!)
for _ in $(seq 1 100); do [[ -s $work/silent.port ]] && break; sleep 0.05; done
silent_port=$(cat "$work/silent.port")
printf '%s' '{"title":"Build 4711 finished","body":"All tests passed."}' >"$work/notification.json"

mb() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# One phase: <count> /notify at once, with the probes running from before the first until after
# the last answer. Prints a table row.
phase() { # label count
  local label=$1 count=$2 i rss_before rss_held probe_pid times=()
  rm -f "$work/stop"
  echo 5 >"/proc/$relay_pid/clear_refs" # resets VmHWM
  rss_before=$(rss_kib "$relay_pid")
  "$client" probe "$relay_port" 10 "$work/stop" >"$work/probe.txt" &
  probe_pid=$!
  sleep 1
  local curls=()
  for ((i = 0; i < count; i++)); do
    curl -sS -m 900 -o "$work/answer$i.json" -w '%{time_total}\n' -H 'content-type: application/json' \
      --data-binary @"$work/notification.json" "http://127.0.0.1:$relay_port/notify" >"$work/time$i.txt" &
    curls+=($!)
  done
  sleep 8
  rss_held=$(rss_kib "$relay_pid")
  for i in "${curls[@]}"; do wait "$i" || fail "a /notify failed"; done
  sleep 1
  touch "$work/stop"
  wait "$probe_pid" || fail "the probes failed"
  for ((i = 0; i < count; i++)); do
    local records
    records=$(grep -o '"forwarded_to"' "$work/answer$i.json" | wc -l)
    ((records == receivers + 1)) || fail "/notify $i answered $records records, not $((receivers + 1))"
    times+=("$(cat "$work/time$i.txt")")
  done
  read -r probes p50 p99 max <"$work/probe.txt"
  echo "| $label | $(median "${times[@]}") s | $probes | $p50 ms | $p99 ms | **$max ms** | $(mb "$rss_before") → $(mb "$rss_held") MB | $(mb "$(hwm_kib "$relay_pid")") MB |"
}

measure() { # name binary
  local name=$1 binary=$2 seconds
  start_relay_at "$work/$name.log" "$binary"
  "$client" register "$relay_port" 0 1 "$silent_port" /silent >/dev/null
  echo "$name: registering $receivers receivers ..." >&2
  local start=$EPOCHREALTIME
  "$client" register "$relay_port" 0 "$receivers" 1 x/r >/dev/null
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
  curl -sS -o /dev/null -I "http://127.0.0.1:$relay_port/health" # the first report, built whole
  echo "$name: $receivers registered in $seconds s, RSS $(mb "$(rss_kib "$relay_pid")") MB" >&2
  phase "$name: one \`/notify\`" 1
  phase "$name: five \`/notify\` at once" 5
  stop_relay "$relay_pid"
  rm -f "$work/$name.log"
}

echo "| relay and phase | \`/notify\` answer (median) | probes | p50 | p99 | max | RSS before → 8 s in | peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure before "$BENCH_BEFORE"; fi
measure after "$relay"
