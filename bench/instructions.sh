#!/usr/bin/env bash
# User-space instructions per request under callgrind: the relay against nginx (one worker, the
# same answer bytes), on one keep-alive connection. Each side runs twice, with 200 and with 2,200
# requests; the difference divided by 2,000 leaves out start-up and shut-down. Instruction counts
# do not move with the load on the machine, so this figure holds still where timings do not.
#
# Usage: bash bench/instructions.sh [health|addClient|notify|delivery]...
#   (default: health addClient)
#   BENCH_RELAY=<binary> counts that relay binary instead of the one built here.
# notify: POST /notify with one receiver (an nginx outside callgrind answering 200 {}), 50 and
# 550 times, on the relay alone: unsigned, signed (VRX_SIGNING_SECRET_FILE with one secret), and
# guarded (a bearer token checked on every request, VRX_TOKENS_FILE, and the receiver's connected
# address checked, VRX_RECEIVER_NETWORKS); the difference of each to the first is what signing,
# or the trust checks, cost a notification of one delivery.
# delivery: what one delivery costs, the relay against the bare libcurl loop (curl_loop_bench, a
# fresh easy handle per POST of the forwarded payload). The relay gets notifications to
# $delivery_receivers receivers, 10 and 60 times; the bare loop posts the payload to the same URLs
# in 10 and 60 rounds; each difference is divided by the 50 × $delivery_receivers deliveries.
set -euo pipefail
cd "$(dirname "$0")/.."

routes=("${@:-health addClient}")
routes=(${routes[*]})

bash scripts/install-deps.sh build bench >&2

relay=${BENCH_RELAY:-build/release/bin/notification-relay}
client=build/release/bench/load_client
curl_loop=build/release/bench/curl_loop_bench
delivery_receivers=20
small=200
large=2200

source bench/lib.sh relay-instructions
build_bench notification-relay load_client curl_loop_bench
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
    relay | relay-signed | relay-guarded)
      local secrets= tokens= networks=
      [[ $side != relay-signed ]] || secrets=$work/signing-secrets
      [[ $side != relay-guarded ]] || tokens=$work/tokens networks=127.0.0.1/32
      VRX_MESSAGE_PROXY_LISTEN_PORT=$port VRX_SIGNING_SECRET_FILE=$secrets \
        VRX_TOKENS_FILE=$tokens VRX_RECEIVER_NETWORKS=$networks \
        valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$relay" >/dev/null 2>"$work/valgrind.err" &
      ;;
    bare-loop)
      local urls=() i
      for ((i = 0; i < delivery_receivers; i++)); do urls+=("http://127.0.0.1:$receiver_port/a/$i"); done
      valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$curl_loop" "$count" "$work/payload.json" "${urls[@]}" >/dev/null 2>"$work/valgrind.err" ||
        fail "the bare loop failed: $(tail -3 "$work/valgrind.err")"
      [[ -s $out ]] || fail "callgrind wrote no output for $side"
      sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out"
      return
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
  # The guarded relay's clients carry the token.
  local token=
  [[ $side != relay-guarded ]] || token=$bench_token
  export LOAD_CLIENT_TOKEN=$token
  case $route in
    health) "$client" health "$port" "$count" 0 >/dev/null ;;
    addClient) "$client" register "$port" 0 "$count" 9 /a/ >/dev/null ;;
    notify)
      "$client" register "$port" 0 1 "$receiver_port" /a/ >/dev/null
      "$client" notify "$port" "$count" "$work/notification.json" 1 >/dev/null
      ;;
    delivery)
      "$client" register "$port" 0 "$delivery_receivers" "$receiver_port" /a/ >/dev/null
      "$client" notify "$port" "$count" "$work/notification.json" "$delivery_receivers" >/dev/null
      ;;
  esac
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  [[ -s $out ]] || fail "callgrind wrote no output for $side: $(tail -3 "$work/valgrind.err")"
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out"
}

# The notify route's receiver, outside callgrind, and the relay's one signing secret.
if [[ " ${routes[*]} " == *" notify "* || " ${routes[*]} " == *" delivery "* ]]; then
  notification_files
  receiver_port=$("$client" free-port)
  nginx_conf receiver "$receiver_port" off "location /a/ { return 200 '{}'; }"
  nginx -p "$work/nginx" -c "$work/nginx/receiver.conf" -e "$work/nginx/error.log" &
  server_pid=$!
  started+=("$server_pid")
  wait_for_port "$receiver_port"
  server_pid=
  install -m 0600 /dev/null "$work/signing-secrets"
  printf 'whsec_%s\n' "$(openssl rand -base64 32)" >"$work/signing-secrets"
  # A token in the form notification-token makes: vrx_ and 43 base64url characters.
  bench_token=vrx_$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=')
  install -m 0600 /dev/null "$work/tokens"
  printf 'send,register sha256:%s\n' "$(printf '%s' "$bench_token" | sha256sum | cut -d' ' -f1)" \
    >"$work/tokens"
fi

printf '%-10s %-12s %14s\n' route side "instructions/request"
for route in "${routes[@]}"; do
  sides="relay nginx nginx-nolog" few_count=$small many_count=$large
  [[ $route == notify ]] && sides="relay relay-signed relay-guarded" few_count=50 many_count=550
  [[ $route == delivery ]] && sides="relay bare-loop relay-signed relay-guarded" few_count=10 many_count=60
  for side in $sides; do
    few=$(count_instructions "$side" "$route" "$few_count")
    many=$(count_instructions "$side" "$route" "$many_count")
    deliveries=$((many_count - few_count))
    [[ $route == delivery ]] && deliveries=$((deliveries * delivery_receivers))
    per=$(awk -v a="$few" -v b="$many" -v n=$deliveries \
      'BEGIN { printf "%.0f", (b - a) / n }')
    printf '%-10s %-12s %14s\n' "$route" "$side" "$per"
  done
done
