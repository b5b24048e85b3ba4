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
#   relay binaries default to the one built here (build/bench/bin/notification-relay)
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
cmake --preset bench >/dev/null
cmake --build --preset bench >&2
((${#relays[@]})) || relays=("$PWD/build/bench/bin/notification-relay")
client=build/bench/bench/relay_client
curl_loop=build/bench/bench/curl_loop_bench
notify_rounds=40

on_server_core=() on_load_core=()
if (($(nproc) >= 2)); then on_server_core=(taskset -c 0) on_load_core=(taskset -c 1); fi

source bench/lib.sh relay-fanout

# --- the receivers: one nginx, one worker, access log on ----------------------------------------
receiver_port=$("$client" free-port)
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/receivers.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/receivers.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/receiver.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$receiver_port;
    location / { return 200 '{}'; }
  }
}
EOF
"${on_load_core[@]}" nginx -p "$work/nginx" -c "$work/nginx/receivers.conf" -e "$work/nginx/error.log" &
started+=($!)
wait_for_port "$receiver_port"

# The notification of bench/run.sh and what the relay forwards for it, for the bare loop.
printf '%s' '{"title":"Build 4711 finished","body":"All 2,314 tests passed on main.","app":"CI","timeout_ms":5000}' \
  >"$work/notification.json"
printf '%s' '{"title":"Build 4711 finished","body":"All 2,314 tests passed on main.","app":"CI","icon":"","timeout_ms":5000,"meta":{"proxy_ts":1797303600,"client_ip":"127.0.0.1","user_agent":null}}' \
  >"$work/payload.json"

# Starts `binary` (optionally under a prefix command) on a free port with its console to a file;
# sets relay_pid and relay_port.
start_relay() { # log binary [prefix...]
  local log=$1 binary=$2
  shift 2
  relay_port=$("$client" free-port)
  VRX_MESSAGE_PROXY_LISTEN_PORT=$relay_port "$@" "$binary" >"$log" 2>"$log.err" &
  relay_pid=$!
  started+=("$relay_pid")
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && return 0
    kill -0 "$relay_pid" 2>/dev/null || fail "$binary ended: $(tail -3 "$log.err")"
    sleep 0.05
  done
  fail "$binary never listened"
}
stop_relay() {
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}

if ((instructions)); then
  few=10 many=60
  printf '%-8s %-60s %s\n' receivers relay "instructions/delivery"
  for n in $sizes; do
    for relay in "${relays[@]}"; do
      totals=()
      for count in $few $many; do
        out="$work/callgrind.out"
        rm -f "$out"
        start_relay "$work/relay.log" "$relay" valgrind --tool=callgrind --callgrind-out-file="$out"
        "$client" register "$relay_port" 0 "$n" "$receiver_port" /r/ >/dev/null
        "$client" notify "$relay_port" "$count" "$work/notification.json" "$n" >/dev/null
        stop_relay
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
    start_relay "$work/relay-$k-$n.log" "${relays[$k]}" "${on_server_core[@]}"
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
