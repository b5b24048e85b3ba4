#!/usr/bin/env bash
# The fan-out rows of bench/run.sh alone, for one or more relay builds side by side with the bare
# libcurl loop, measured the same way: servers (the relays, the bare loop) on core 0, the sender
# and the receivers (one nginx answering `return 200 '{}'`) on core 1, the sides alternated (the
# side that goes first changes from one round to the next). Prints, per number of receivers, each
# side's median (minimum–maximum) milliseconds per notification and the ratio of its median to
# the bare loop's, with the spread of the rounds' own ratios.
#
# With --instructions it counts instead the user-space instructions per delivery of each relay
# under callgrind: (instructions after 60 notifications − after 10) / (50 × receivers), so
# start-up, registration and shut-down cancel out.
#
# Usage: bash bench/fanout.sh [--rounds N] [--sizes "10 100"] [--instructions] [relay-binary...]
#   relay binaries default to the one built here (build/release/bin/notification-relay)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=7 sizes="10 100" instructions=0 relays=()
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --instructions) instructions=1; shift ;;
    -*) echo "usage: bash bench/fanout.sh [--rounds N] [--sizes \"10 100\"] [--instructions] [relay...]" >&2; exit 2 ;;
    *) relays+=("$(realpath "$1")"); shift ;;
  esac
done

bash scripts/install-deps.sh build bench >&2
((${#relays[@]})) || relays=("$PWD/build/release/bin/notification-relay")
client=build/release/bench/load_client
curl_loop=build/release/bench/curl_loop_bench
notify_rounds=40

on_server_core=() on_load_core=()
if (($(nproc) >= 2)); then on_server_core=(taskset -c 0) on_load_core=(taskset -c 1); fi

source bench/lib.sh relay-fanout
build_bench

# --- the receivers: one nginx, one worker, access log on ----------------------------------------
receiver_port=$("$client" free-port)
nginx_conf receivers "$receiver_port" "$work/nginx/receiver.log" "location / { return 200 '{}'; }"
nginx_start receivers "$receiver_port" "${on_load_core[@]}"

# The notification of bench/run.sh and what the relay forwards for it, for the bare loop.
notification_files

if ((instructions)); then
  few=10 many=60
  printf '%-8s %-60s %s\n' receivers relay "instructions/delivery"
  for n in $sizes; do
    for relay in "${relays[@]}"; do
      totals=()
      for count in $few $many; do
        out="$work/callgrind.out"
        rm -f "$out"
        start_relay_at "$work/relay.log" "$relay" valgrind --tool=callgrind --callgrind-out-file="$out"
        "$client" register "$relay_port" 0 "$n" "$receiver_port" /r/ >/dev/null
        "$client" notify "$relay_port" "$count" "$work/notification.json" "$n" >/dev/null
        stop_relay "$relay_pid"
        [[ -s $out ]] || fail "callgrind wrote nothing for $relay"
        totals+=("$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out")")
      done
      printf '%-8s %-60s %s\n' "$n" "$relay" \
        "$(awk -v a="${totals[0]}" -v b="${totals[1]}" -v d=$(((many - few) * n)) 'BEGIN {printf "%.0f", (b - a) / d}')"
    done
  done
  exit 0
fi

echo "| receivers | side | median ms (min–max) | × the bare loop (spread) |"
echo "|---|---|---|---|"
for n in $sizes; do
  urls=()
  for ((i = 0; i < n; i++)); do urls+=("http://127.0.0.1:$receiver_port/r/$i"); done
  pids=() ports=()
  for k in "${!relays[@]}"; do
    start_relay_at "$work/relay-$k-$n.log" "${relays[$k]}" "${on_server_core[@]}"
    "$client" register "$relay_port" 0 "$n" "$receiver_port" /r/ >/dev/null ||
      fail "registering $n receivers failed"
    pids+=("$relay_pid") ports+=("$relay_port")
  done
  sides=$((${#relays[@]} + 1)) # the relays, then the bare loop
  declare -A ms=()
  for ((r = 0; r < rounds; r++)); do
    for ((j = 0; j < sides; j++)); do
      s=$(((j + r) % sides))
      if ((s < ${#relays[@]})); then
        v=$("${on_load_core[@]}" "$client" notify "${ports[$s]}" "$notify_rounds" "$work/notification.json" "$n") ||
          fail "notify failed"
      else
        v=$("${on_server_core[@]}" "$curl_loop" "$notify_rounds" "$work/payload.json" "${urls[@]}") ||
          fail "the bare loop failed"
      fi
      ms[$s,$r]=$v
    done
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  loop=${#relays[@]}
  loop_values=()
  for ((r = 0; r < rounds; r++)); do loop_values+=("${ms[$loop,$r]}"); done
  loop_median=$(median "${loop_values[@]}")
  for ((s = 0; s < sides; s++)); do
    values=() ratios=()
    for ((r = 0; r < rounds; r++)); do
      values+=("${ms[$s,$r]}")
      ratios+=("$(awk -v a="${ms[$s,$r]}" -v b="${ms[$loop,$r]}" 'BEGIN {printf "%.3f", a / b}')")
    done
    name="bare libcurl loop"
    ((s < loop)) && name=${relays[$s]}
    lowest=$(printf '%s\n' "${values[@]}" | sort -g | head -1)
    highest=$(printf '%s\n' "${values[@]}" | sort -g | tail -1)
    m=$(median "${values[@]}")
    echo "| $n | $name | $m ($lowest–$highest) |" \
      "$(awk -v a="$m" -v b="$loop_median" 'BEGIN {printf "%.3f", a / b}')" \
      "($(printf '%s\n' "${ratios[@]}" | sort -g | head -1)–$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)) |"
  done
  unset ms
done
