#!/usr/bin/env bash
# User-space instructions per request under callgrind: the relay against nginx (one worker, the
# same answer bytes), on one keep-alive connection. Each side runs twice, with 200 and with 2,200
# requests; the difference divided by 2,000 leaves out start-up and shut-down. Instruction counts
# do not move with the load on the machine, so this figure holds still where timings do not.
#
# Usage: bash bench/instructions.sh [health|addClient]...   (default: both)
#   BENCH_RELAY=<binary> counts that relay binary instead of the one built here.
set -euo pipefail
cd "$(dirname "$0")/.."

routes=("${@:-health addClient}")
routes=(${routes[*]})

bash scripts/install-deps.sh build bench >&2

relay=${BENCH_RELAY:-build/release/bin/notification-relay}
client=build/release/bench/load_client
small=200
large=2200

source bench/lib.sh relay-instructions
build_bench
server_pid=

# The server under callgrind must still run while its port is awaited.
wait_for_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the server under callgrind ended early"
    sleep 0.05
  done
  fail "nothing listens on port $1"
}

# nginx answering what the relay answers on an empty registry, one process, no daemon.
nginx_conf_for() { # port access-log
  nginx_conf nginx "$1" "$2" \
    "location = /health { return 200 '{\"ok\":true,\"stale_after_minutes\":10,\"forward_to\":{}}'; }
    location = /addClient { return 200 '{\"ok\":true,\"added\":\"http://127.0.0.1:9/a/1\"}'; }" \
    "keepalive_requests 100000000;" "master_process off;"
}

# Runs one side under callgrind, sends `count` requests of `route`, stops it, and prints the
# total of instructions that callgrind collected.
count_instructions() { # side route count
  local side=$1 route=$2 count=$3 port out="$work/callgrind.out"
  port=$("$client" free-port)
  rm -f "$out"
  case $side in
    relay)
      VRX_MESSAGE_PROXY_LISTEN_PORT=$port valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$relay" >/dev/null 2>"$work/valgrind.err" &
      ;;
    nginx | nginx-nolog)
      local log="$work/nginx/access.log"
      [[ $side == nginx ]] || log=off
      nginx_conf_for "$port" "$log"
      valgrind --tool=callgrind --callgrind-out-file="$out" \
        nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
        2>"$work/valgrind.err" &
      ;;
  esac
  server_pid=$!
  started+=("$server_pid")
  wait_for_port "$port"
  case $route in
    health) "$client" health "$port" "$count" 0 >/dev/null ;;
    addClient) "$client" register "$port" 0 "$count" 9 /a/ >/dev/null ;;
  esac
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  [[ -s $out ]] || fail "callgrind wrote no output for $side: $(tail -3 "$work/valgrind.err")"
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out"
}

printf '%-10s %-12s %14s\n' route side "instructions/request"
for route in "${routes[@]}"; do
  for side in relay nginx nginx-nolog; do
    few=$(count_instructions "$side" "$route" "$small")
    many=$(count_instructions "$side" "$route" "$large")
    per=$(awk -v a="$few" -v b="$many" -v n=$((large - small)) 'BEGIN { printf "%.0f", (b - a) / n }')
    printf '%-10s %-12s %14s\n' "$route" "$side" "$per"
  done
done
