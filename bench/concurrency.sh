#!/usr/bin/env bash
# Deliveries of one notification at once (VRX_DELIVERY_CONCURRENCY), side by side in one run.
# The relays run on core 0, the sender and the receivers on core 1 (taskset, on 2 cores or more).
#
#   latency  1,000 receivers that each answer after 20 ms (bench/delay_receiver, one event loop):
#            a relay delivering one after another beside relays at concurrency 8, 64 and 256,
#            the rounds alternated (the relay that goes first changes each round). Prints each
#            relay's median (minimum–maximum) ms per notification and its ratio to the ideal,
#            1,000 × 20 ms / concurrency (20 s for one after another).
#   dead     100 live receivers (nginx, `return 200 '{}'`) and 10 that accept and never answer
#            (every eleventh registered), one notification after another to relays: one after
#            another; the same with VRX_PAUSE_AFTER_FAILURES=1 (VRX_PAUSE_SECONDS=3600, so the
#            pause lasts the run); with VRX_NOTIFY_DEADLINE_SECONDS=2; at concurrency 16; and,
#            as the yardstick, a relay with only the 100 live receivers. The first notification
#            of each runs at the same time (they only wait); then the later ones, alternated
#            (31 rounds by default; the deadline's 5, concurrency 16's one: they take seconds).
#            Prints per relay and notification ms, delivered, failed and skipped records, and the
#            relay's own time on a CPU per later notification (/proc/<pid>/schedstat).
#   cpu      10,000 receivers on one nginx (`return 200`, access log off, 4 ports of 2,500 URLs):
#            deliveries per second at concurrency 1, 16 and 64, the rounds alternated, each
#            delivery a fresh connection, and the relay's CPU time per notification (from
#            /proc/<pid>/stat: when it is near the wall time, the relay's one core is the limit).
#
# Usage: bash bench/concurrency.sh [latency|dead|cpu|all] [--rounds N]
#   BENCH_RELAY=<binary> measures another build of the relay.
set -euo pipefail
cd "$(dirname "$0")/.."

what=all rounds=
while (($#)); do
  case $1 in
    latency | dead | cpu | all) what=$1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: bash bench/concurrency.sh [latency|dead|cpu|all] [--rounds N]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh build bench >&2
source bench/lib.sh relay-concurrency
build_bench
relay=$(realpath "${BENCH_RELAY:-build/release/bin/notification-relay}")
client=build/release/bench/load_client
delay_receiver=build/release/bench/delay_receiver
on_server_core=() on_load_core=()
if (($(nproc) >= 2)); then on_server_core=(taskset -c 0) on_load_core=(taskset -c 1); fi
notification_files

# Starts a delay receiver (delay in ms, negative: never answers) on the load core; sets
# receiver_port.
start_delay_receiver() { # delay-ms
  local out="$work/delay-$1.port"
  "${on_load_core[@]}" "$delay_receiver" "$1" >"$out" &
  started+=($!)
  for _ in $(seq 1 200); do
    receiver_port=$(head -1 "$out" 2>/dev/null || true)
    [[ -n $receiver_port ]] && return 0
    sleep 0.05
  done
  fail "the delay receiver did not start"
}

# Starts a relay with the given settings (NAME=VALUE…) on the server core; sets relay_pid and
# relay_port.
start_relay_with() { # log [NAME=VALUE...]
  local log=$1
  shift
  start_relay_at "$log" "$relay" env "$@" "${on_server_core[@]}"
}

# One notification: prints "<ms> <delivered> <failed> <skipped>" (records with "ok": true, with
# "Forward failed", with "Forward skipped"; anything else is counted as failed).
notify_once() { # relay-port
  "${on_load_core[@]}" python3 - "$1" "$work/notification.json" <<'PY'
import http.client, json, sys, time
port, body = int(sys.argv[1]), open(sys.argv[2], "rb").read()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
start = time.monotonic()
c.request("POST", "/notify", body, {"content-type": "application/json"})
answer = c.getresponse()
text = answer.read()
ms = (time.monotonic() - start) * 1000
if answer.status != 200:
    sys.exit("notify answered %d: %s" % (answer.status, text[:200]))
records = json.loads(text)
ok = sum(1 for r in records if r.get("ok"))
skipped = sum(1 for r in records if str(r.get("detail", "")).startswith("Forward skipped"))
print("%.1f %d %d %d" % (ms, ok, len(records) - ok - skipped, skipped))
PY
}

# User and system CPU time of a process so far, in milliseconds: "<user> <system>".
cpu_ms_of() { # pid
  awk -v hz="$(getconf CLK_TCK)" '{printf "%d %d", $14 * 1000 / hz, $15 * 1000 / hz}' "/proc/$1/stat"
}

# Time a process has spent on a CPU so far, user and kernel, in nanoseconds (the scheduler's own
# count: no clock ticks).
on_cpu_ns_of() { # pid
  cut -d' ' -f1 "/proc/$1/schedstat"
}

spread() { # numbers: "median (min–max)"
  printf '%s (%s–%s)' "$(median "$@")" "$(printf '%s\n' "$@" | sort -g | head -1)" \
    "$(printf '%s\n' "$@" | sort -g | tail -1)"
}

latency() {
  local n=1000 delay=20 r=${rounds:-3} levels=(1 8 64 256) ports=() k j s v
  start_delay_receiver "$delay"
  for k in "${!levels[@]}"; do
    start_relay_with "$work/latency-$k.log" VRX_DELIVERY_CONCURRENCY="${levels[$k]}"
    "$client" register "$relay_port" 0 "$n" "$receiver_port" /r/ >/dev/null ||
      fail "registering $n receivers failed"
    ports+=("$relay_port")
  done
  declare -A ms=()
  for ((j = 0; j < r; j++)); do
    for ((s = 0; s < ${#levels[@]}; s++)); do
      k=$(((s + j) % ${#levels[@]}))
      v=$("$client" notify "${ports[$k]}" 1 "$work/notification.json" "$n") || fail "notify failed"
      ms[$k,$j]=$v
    done
  done
  echo "Latency-bound: $n receivers answering after $delay ms, $r alternated rounds; load: $(uptime | sed 's/.*load average: //')"
  echo
  echo "| VRX_DELIVERY_CONCURRENCY | ms per notification, median (min–max) | ideal ms | × the ideal |"
  echo "|---|---|---|---|"
  for k in "${!levels[@]}"; do
    local values=() ideal
    for ((j = 0; j < r; j++)); do values+=("${ms[$k,$j]}"); done
    ideal=$(awk -v n="$n" -v d="$delay" -v c="${levels[$k]}" 'BEGIN {printf "%.0f", n * d / c}')
    echo "| ${levels[$k]} | $(spread "${values[@]}") | $ideal |" \
      "$(awk -v a="$(median "${values[@]}")" -v b="$ideal" 'BEGIN {printf "%.2f", a / b}') |"
  done
  echo
}

dead() {
  local live=100 silent=10 r=${rounds:-31} names ports=() pids=() k j s i
  start_delay_receiver -1
  local silent_port=$receiver_port
  local live_port
  live_port=$("$client" free-port)
  nginx_conf live "$live_port" off "location / { return 200 '{}'; }"
  nginx_start live "$live_port" "${on_load_core[@]}"
  names=("one after another" "VRX_PAUSE_AFTER_FAILURES=1" "VRX_NOTIFY_DEADLINE_SECONDS=2"
    "VRX_DELIVERY_CONCURRENCY=16" "only the $live live receivers")
  local settings=("VRX_DELIVERY_CONCURRENCY=1" "VRX_PAUSE_AFTER_FAILURES=1 VRX_PAUSE_SECONDS=3600"
    "VRX_NOTIFY_DEADLINE_SECONDS=2" "VRX_DELIVERY_CONCURRENCY=16" "VRX_DELIVERY_CONCURRENCY=1")
  for k in "${!names[@]}"; do
    # shellcheck disable=SC2086 # the settings are words
    start_relay_with "$work/dead-$k.log" ${settings[$k]}
    ports+=("$relay_port") pids+=("$relay_pid")
    # Every eleventh receiver is silent, the others live, in registration order.
    for ((i = 0; i < live + silent; i++)); do
      if ((k == 4 && i % 11 == 10)); then continue; fi
      if ((i % 11 == 10)); then
        "$client" register "$relay_port" "$i" 1 "$silent_port" /silent/ >/dev/null
      else
        "$client" register "$relay_port" "$i" 1 "$live_port" /live/ >/dev/null
      fi || fail "registering failed"
    done
  done
  # The first notification of every relay at once: they wait on the silent receivers, not the CPU.
  local firsts=()
  for k in "${!names[@]}"; do
    notify_once "${ports[$k]}" >"$work/dead-first-$k" &
    firsts+=($!)
  done
  for pid in "${firsts[@]}"; do wait "$pid" || fail "a first notification failed"; done
  # The later ones, one at a time, alternated. One after another, each takes as long as the first
  # (300 s): not again; at concurrency 16 (30 s each) only once; with the deadline (2 s) 5 times.
  declare -A later=() on_cpu=()
  for ((j = 0; j < r; j++)); do
    for ((s = 0; s < ${#names[@]}; s++)); do
      k=$(((s + j) % ${#names[@]}))
      ((k == 0 || (k == 3 && j > 0) || (k == 2 && j >= 5))) && continue
      local before
      before=$(on_cpu_ns_of "${pids[$k]}")
      later[$k,$j]=$(notify_once "${ports[$k]}") || fail "notify failed"
      on_cpu[$k]=$((${on_cpu[$k]:-0} + $(on_cpu_ns_of "${pids[$k]}") - before))
    done
  done
  echo "Dead receivers: $live live and $silent silent receivers (every eleventh), $r later rounds alternated; load: $(uptime | sed 's/.*load average: //')"
  echo
  echo "| relay | first notification: ms, delivered/failed/skipped | later notifications: ms, median (min–max) | their records | × only the live ones: medians (the rounds' own ratios: median, min–max) | the relay's CPU ms per later notification (× only the live ones) |"
  echo "|---|---|---|---|---|---|"
  local base_values=()
  for ((j = 0; j < r; j++)); do base_values+=("$(cut -d' ' -f1 <<<"${later[4,$j]}")"); done
  local base
  base=$(median "${base_values[@]}")
  for k in "${!names[@]}"; do
    local first values=() ratios=() records=
    read -r -a first <"$work/dead-first-$k"
    for ((j = 0; j < r; j++)); do
      if [[ -n ${later[$k,$j]+x} ]]; then
        values+=("$(cut -d' ' -f1 <<<"${later[$k,$j]}")")
        ratios+=("$(awk -v a="${values[-1]}" -v b="${base_values[$j]}" 'BEGIN {printf "%.3f", a / b}')")
        records=$(cut -d' ' -f2- <<<"${later[$k,$j]}" | tr ' ' /)
      fi
    done
    if ((${#values[@]} == 0)); then
      echo "| ${names[$k]} | ${first[0]}, ${first[1]}/${first[2]}/${first[3]} | as the first | | | |"
      continue
    fi
    echo "| ${names[$k]} | ${first[0]}, ${first[1]}/${first[2]}/${first[3]} | $(spread "${values[@]}") | $records |" \
      "$(awk -v a="$(median "${values[@]}")" -v b="$base" 'BEGIN {printf "%.3f", a / b}')" \
      "($(spread "${ratios[@]}")) |" \
      "$(awk -v c="${on_cpu[$k]}" -v n="${#values[@]}" -v bc="${on_cpu[4]}" -v bn="$r" \
        'BEGIN {printf "%.3f (%.3f)", c / n / 1e6, (c / n) / (bc / bn)}') |"
  done
  echo
}

cpu() {
  local n=10000 per=2500 r=${rounds:-5} levels=(1 16 64) nginx_ports=() listens="" ports=() pids=()
  local k j s p
  for ((p = 0; p < n / per; p++)); do
    nginx_ports+=("$("$client" free-port)")
    listens+="listen 127.0.0.1:${nginx_ports[$p]}; "
  done
  # The first port is the server's own listen line; the others are added to it.
  nginx_conf cpu "${nginx_ports[0]}" off "${listens#listen 127.0.0.1:${nginx_ports[0]}; } location / { return 200; }"
  nginx_start cpu "${nginx_ports[0]}" "${on_load_core[@]}"
  for p in "${nginx_ports[@]}"; do wait_for_port "$p"; done
  for k in "${!levels[@]}"; do
    start_relay_with "$work/cpu-$k.log" VRX_DELIVERY_CONCURRENCY="${levels[$k]}"
    for ((p = 0; p < n / per; p++)); do
      "$client" register "$relay_port" $((p * per)) "$per" "${nginx_ports[$p]}" /r/ >/dev/null ||
        fail "registering failed"
    done
    ports+=("$relay_port") pids+=("$relay_pid")
  done
  declare -A ms=() cpu_ms=() sys_ms=()
  for ((j = 0; j < r; j++)); do
    for ((s = 0; s < ${#levels[@]}; s++)); do
      k=$(((s + j) % ${#levels[@]}))
      local before after
      read -r -a before <<<"$(cpu_ms_of "${pids[$k]}")"
      ms[$k,$j]=$("$client" notify "${ports[$k]}" 1 "$work/notification.json" "$n") ||
        fail "notify failed"
      read -r -a after <<<"$(cpu_ms_of "${pids[$k]}")"
      cpu_ms[$k,$j]=$((after[0] + after[1] - before[0] - before[1]))
      sys_ms[$k,$j]=$((after[1] - before[1]))
    done
  done
  echo "CPU-bound: $n receivers on one nginx (return 200), $r alternated rounds; load: $(uptime | sed 's/.*load average: //')"
  echo
  echo "| VRX_DELIVERY_CONCURRENCY | ms per notification, median (min–max) | deliveries per second (median) | the relay's CPU ms per notification, of it in the kernel (medians) | its CPU µs per delivery |"
  echo "|---|---|---|---|---|"
  for k in "${!levels[@]}"; do
    local values=() cpus=() syss=() c
    for ((j = 0; j < r; j++)); do
      values+=("${ms[$k,$j]}") cpus+=("${cpu_ms[$k,$j]}") syss+=("${sys_ms[$k,$j]}")
    done
    c=$(median "${cpus[@]}")
    echo "| ${levels[$k]} | $(spread "${values[@]}") |" \
      "$(awk -v a="$(median "${values[@]}")" -v n="$n" 'BEGIN {printf "%.0f", n / (a / 1000)}') |" \
      "$c, $(median "${syss[@]}") | $(awk -v c="$c" -v n="$n" 'BEGIN {printf "%.0f", c * 1000 / n}') |"
  done
  echo
}

case $what in
  latency) latency ;;
  dead) dead ;;
  cpu) cpu ;;
  all) latency; cpu; dead ;;
esac
