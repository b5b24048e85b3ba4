#!/usr/bin/env bash
# A registry of a million receivers and the event loop. The relay is filled with one receiver that
# accepts connections and never answers, then with a million receivers whose URLs curl refuses at
# once (port "1x": no socket, so a fan-out of a million takes seconds, not hours), one after
# another from one client. Then it posts one `/notify`, and then five at once. Through every
# phase, the registrations included, one client asks `HEAD /health` every 10 ms on a connection
# of its own and another asks `HEAD` of an unknown path (the 404, which reads nothing of the
# registry). Each fan-out first waits 30 s for the silent receiver, holding its snapshot, and
# then fails the million others one after another, so the probes see the removal pass and the
# snapshot, the deliveries and the end of the fan-out with its reply of a million records.
# The phase "stale" runs another relay whose receivers are all stale at once
# (VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES=-1): its one `/notify` removes the million, logging
# each, and answers `[]`.
#
# For each phase it prints the /notify answer time, the probes' count, p50, p99 and maximum (the
# longest time the event loop kept a client waiting), and the relay's RSS: before, 8 s in (the
# fan-outs hold their snapshots and nothing else yet) and its peak (VmHWM, reset before each
# phase), which includes the replies of a million records (about 140 MB each), and the 1-minute
# load average at the end of the phase.
#
# A relay built with -DRELAY_LOOP_STEPS=ON (bench/loop_steps.sh builds one) also times each step
# of its event loop in CPU time; the row then gives the longest step of the phase (CPU ms, wall ms
# in brackets), how many took 20 ms of CPU or more, and what the longest was. Those steps, with
# where they were (samples every 3 ms of CPU), go to the file named by BENCH_STEPS_DETAILS, and
# the instrument's whole files stay in BENCH_STEPS_DIR when it is given. A relay without the
# instrument shows "-" there.
#
# Usage: bash bench/million_receivers.sh [receivers]     (default 1000000; about 5 minutes a relay)
#   BENCH_RELAY=<binary> measures that relay binary instead of the one built here;
#   BENCH_BEFORE=<binary> measures a second binary first, in the same run (each relay is stopped
#   before the next one starts);
#   BENCH_PHASES="report one five stale" chooses the phases (default "one five"; "report": one
#   GET /health after the registrations, a report of a million entries, about 60 MB, sent).
set -euo pipefail
cd "$(dirname "$0")/.."

receivers=${1:-1000000}
phases=${BENCH_PHASES:-one five}
details=${BENCH_STEPS_DETAILS:-/dev/null}
bash scripts/install-deps.sh build bench >&2
source bench/lib.sh million-receivers
steps_dir=${BENCH_STEPS_DIR:-$work}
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

# One phase: <count> /notify at once (or, with <path> /health, one GET /health; with /addClient,
# the registration of the million, one after another, and no other request), with the probes
# running from before the first until after the last answer; each answer must list <records>
# receivers. Prints a table row.
phase() { # label count records [path]
  local label=$1 count=$2 expected=$3 path=${4:-/notify} i rss_before rss_held probe_pid cheap_pid
  local times=() from to
  rm -f "$work/stop"
  echo 5 >"/proc/$relay_pid/clear_refs" # resets VmHWM
  rss_before=$(rss_kib "$relay_pid")
  from=$EPOCHREALTIME
  "$client" probe "$relay_port" 10 "$work/stop" >"$work/probe.txt" &
  probe_pid=$!
  "$client" probe "$relay_port" 10 "$work/stop" /no-such-path 404 >"$work/cheap.txt" &
  cheap_pid=$!
  sleep 1
  local curls=()
  if [[ $path == /addClient ]]; then
    local start=$EPOCHREALTIME
    "$client" register "$relay_port" 0 "$receivers" 1 x/r >/dev/null
    times+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')")
  fi
  for ((i = 0; i < count; i++)); do
    if [[ $path == /health ]]; then
      curl -sS -f -m 900 -o "$work/answer$i.json" -w '%{time_total}\n' \
        "http://127.0.0.1:$relay_port/health" >"$work/time$i.txt" &
    else
      curl -sS -m 900 -o "$work/answer$i.json" -w '%{time_total}\n' -H 'content-type: application/json' \
        --data-binary @"$work/notification.json" "http://127.0.0.1:$relay_port/notify" >"$work/time$i.txt" &
    fi
    curls+=($!)
  done
  if ((count > 0)); then sleep 8; fi
  rss_held=$(rss_kib "$relay_pid")
  for i in "${curls[@]}"; do wait "$i" || fail "a /notify failed"; done
  sleep 1
  touch "$work/stop"
  wait "$probe_pid" || fail "the probes failed"
  wait "$cheap_pid" || fail "the 404 probes failed"
  to=$EPOCHREALTIME
  for ((i = 0; i < count; i++)); do
    local records
    if [[ $path == /health ]]; then
      records=$({ grep -o '"http://' "$work/answer$i.json" || true; } | wc -l)
    else
      records=$({ grep -o '"forwarded_to"' "$work/answer$i.json" || true; } | wc -l)
    fi
    ((records == expected)) || fail "/notify $i answered $records records, not $expected"
    times+=("$(cat "$work/time$i.txt")")
  done
  local probes p50 p99 max cheap_p99 cheap_max cpu wall over notable what
  read -r probes p50 p99 max <"$work/probe.txt"
  read -r _ _ cheap_p99 cheap_max <"$work/cheap.txt"
  echo "$label:" >>"$details"
  read -r cpu wall over notable what < <(python3 bench/loop_steps.py "$steps_dir/$name.steps" \
    "$binary" "$from" "$to" "$details")
  echo "| $label | $(median "${times[@]}") s | $probes | $p50 ms | $p99 ms | **$max ms** | $cheap_p99 / $cheap_max ms | **$cpu** ($wall) ms | $over | $what | $(mb "$rss_before") → $(mb "$rss_held") MB | $(mb "$(hwm_kib "$relay_pid")") MB | $(cut -d' ' -f1 /proc/loadavg) |"
}

measure() { # name binary [variable=value...]
  local name=$1 binary=$2 seconds
  shift 2
  start_relay_at "$work/$name.log" "$binary" env LOOP_STEPS_FILE="$steps_dir/$name.steps" \
    LOOP_STEPS_SAMPLE_MS=3 "$@"
  "$client" register "$relay_port" 0 1 "$silent_port" /silent >/dev/null
  echo "$name: registering $receivers receivers ..." >&2
  phase "$name: the registrations, one after another" 0 0 /addClient
  echo "$name: $receivers registered, RSS $(mb "$(rss_kib "$relay_pid")") MB" >&2
  if [[ " $phases " == *" report "* ]]; then
    phase "$name: one GET \`/health\`, the whole report" 1 $((receivers + 1)) /health
  else
    curl -sS -o /dev/null -I "http://127.0.0.1:$relay_port/health" # the first report
  fi
  if [[ " $* " == *" VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES=-1 "* ]]; then
    phase "$name: one \`/notify\`, every receiver stale" 1 0
  else
    if [[ " $phases " == *" one "* ]]; then phase "$name: one \`/notify\`" 1 $((receivers + 1)); fi
    if [[ " $phases " == *" five "* ]]; then phase "$name: five \`/notify\` at once" 5 $((receivers + 1)); fi
  fi
  stop_relay "$relay_pid"
  rm -f "$work/$name.log"
}

echo "| relay and phase | answer (median; for the registrations, their whole time) | \`/health\` probes | p50 | p99 | max | 404 probe p99 / max | longest loop step, CPU (wall) | steps ≥ 20 ms CPU | the longest step | RSS before → 8 s in | peak RSS | load |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
both() { # name suffix [variable=value...]
  local suffix=$1
  shift
  if [[ -n ${BENCH_BEFORE:-} ]]; then measure "before$suffix" "$BENCH_BEFORE" "$@"; fi
  measure "after$suffix" "$relay" "$@"
}
if [[ " $phases " == *" one "* || " $phases " == *" five "* ]]; then both ""; fi
if [[ " $phases " == *" stale "* ]]; then both "-stale" VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES=-1; fi
