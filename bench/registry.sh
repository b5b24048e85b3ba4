#!/usr/bin/env bash
# The in-memory registry beside the shared registry on Redis, measured side by side in one run:
# the same release binary, once without VRX_REGISTRY_URL and once with a redis-server that this
# script starts on loopback (no persistence, its own directory).
#
# Figures: /addClient rate (wrk, distinct URLs) and latency percentiles (one connection); GET
# /health over a full registry (the snapshot alone); one /notify to 10 live receivers with a full
# registry whose other entries are all stale (the removal pass, then the snapshot, then 10
# deliveries). Staleness needs the wall clock: the stale entries are registered first, then the
# script waits one minute (threshold 0) before registering the live ones.
#
# Usage: bash bench/registry.sh [--quick]    (--quick: 10,000 entries, fewer repeats)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: bash bench/registry.sh [--quick]" >&2; exit 2 ;;
esac
if ((quick)); then
  repeats=2 wrk_seconds=1 registry_size=10000 latency_batch=500 health_rounds=3
else
  repeats=5 wrk_seconds=3 registry_size=100000 latency_batch=2000 health_rounds=10
fi
live=10

bash scripts/install-deps.sh build bench shared >&2
relay=build/release/bin/notification-relay
client=build/release/bench/load_client

source bench/lib.sh relay-registry-bench
build_bench

# --- redis-server and the receivers (nginx) --------------------------------------------------------
redis_port=$("$client" free-port)
mkdir -p "$work/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save '' \
  --appendonly no --daemonize no >"$work/redis/redis.log" 2>&1 &
started+=($!)
wait_for_port "$redis_port"
redis_url="redis://127.0.0.1:$redis_port"

receiver_port=$("$client" free-port)
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$receiver_port; location / { return 200 '{}'; } }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
started+=($!)
wait_for_port "$receiver_port"

# start_relay <memory|redis> [threshold]: sets relay_pid, relay_port (Redis emptied first)
relay_count=0
start_relay() {
  local kind=$1 threshold=${2:-10} out
  relay_count=$((relay_count + 1))
  out="$work/relay-$relay_count.log"
  if [[ $kind == redis ]]; then
    redis-cli -p "$redis_port" flushall >/dev/null
    VRX_REGISTRY_URL=$redis_url VRX_MESSAGE_PROXY_LISTEN_PORT=0 \
      VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES=$threshold "$relay" >"$out" 2>&1 &
  else
    VRX_MESSAGE_PROXY_LISTEN_PORT=0 VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES=$threshold \
      "$relay" >"$out" 2>&1 &
  fi
  relay_pid=$!
  relay_log=$out
  started+=("$relay_pid")
  relay_port=
  for _ in $(seq 1 200); do
    relay_port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$out")
    if [[ -n $relay_port ]] && { [[ $kind == memory ]] || grep -q "Registry connected" "$out"; }; then
      return 0
    fi
    sleep 0.02
  done
  fail "the relay did not start: $(cat "$out")"
}
stop_relay() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cat >"$work/add_client.lua" <<'EOF2'
counter = 0
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
request = function()
  counter = counter + 1
  return wrk.format(nil, "/addClient", nil,
    '{"ip":"127.0.0.1","port":"9","method":"http","endpoint":"/a/' .. counter .. '"}')
end
EOF2
rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }
fmt() { printf "%'.${2:-0}f" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
sides() { # the order of the two sides in repeat $1
  if (($1 % 2)); then echo "redis memory"; else echo "memory redis"; fi
}

# --- /addClient rate and latency -------------------------------------------------------------------
echo "measuring /addClient ..." >&2
declare -A rps p50 p99
for ((r = 0; r < repeats; r++)); do
  for kind in $(sides "$r"); do
    start_relay "$kind"
    out=$(wrk -t1 -c50 -d"${wrk_seconds}s" -s "$work/add_client.lua" \
      "http://127.0.0.1:$relay_port/addClient") || fail "wrk failed"
    grep -qE 'Non-2xx|Socket errors' <<<"$out" && fail "wrk saw errors ($kind): $out"
    rps[$kind]+=" $(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    read -r a b < <("$client" register "$relay_port" 1000000 "$latency_batch" 9 /lat/) ||
      fail "timed registrations failed ($kind)"
    p50[$kind]+=" $a" p99[$kind]+=" $b"
    stop_relay "$relay_pid"
  done
done
m=$(median ${rps[memory]}) d=$(median ${rps[redis]})
row '`POST /addClient` rate, distinct URLs, `wrk -t1 -c50`' "$(fmt "$m") rps" "$(fmt "$d") rps" \
  "$(ratio "$d" "$m")×"
m=$(median ${p50[memory]}) d=$(median ${p50[redis]})
row '`POST /addClient` p50, one connection' "$(fmt "$m") µs" "$(fmt "$d") µs" "$(ratio "$d" "$m")×"
m=$(median ${p99[memory]}) d=$(median ${p99[redis]})
row '`POST /addClient` p99, one connection' "$(fmt "$m") µs" "$(fmt "$d") µs" "$(ratio "$d" "$m")×"

# --- a full registry: /health, then one /notify whose pass removes all but the live receivers ------
size_text=$(fmt "$registry_size")
echo "measuring a registry of $size_text ..." >&2
printf '%s' '{"title":"Build finished","body":"All green","app":"CI","timeout_ms":5000}' \
  >"$work/notification.json"
declare -A health notify
for ((r = 0; r < repeats; r++)); do
  declare -A pid port log
  for kind in memory redis; do
    start_relay "$kind" 0
    pid[$kind]=$relay_pid port[$kind]=$relay_port log[$kind]=$relay_log
    "$client" register "$relay_port" 0 $((registry_size - live)) 9 /stale/ >/dev/null ||
      fail "filling failed ($kind)"
  done
  echo "  repeat $((r + 1)) of $repeats: waiting a minute for the entries to go stale ..." >&2
  sleep 61
  for kind in $(sides "$r"); do
    "$client" register "${port[$kind]}" 0 "$live" "$receiver_port" /live/ >/dev/null ||
      fail "registering the live receivers failed ($kind)"
    health[$kind]+=" $("$client" health "${port[$kind]}" "$health_rounds" "$registry_size")" ||
      fail "health failed ($kind)"
    notify[$kind]+=" $("$client" notify "${port[$kind]}" 1 "$work/notification.json" "$live")" ||
      fail "notify failed ($kind)"
    removed=$(grep -c "Removing stale client" "${log[$kind]}" || true)
    ((removed == registry_size - live)) || fail "$kind removed $removed entries"
  done
  stop_relay "${pid[memory]}"
  stop_relay "${pid[redis]}"
done
m=$(median ${health[memory]}) d=$(median ${health[redis]})
row "\`GET /health\`, $size_text registered (the snapshot)" "$(fmt "$m" 1) ms" "$(fmt "$d" 1) ms" \
  "$(ratio "$d" "$m")×"
m=$(median ${notify[memory]}) d=$(median ${notify[redis]})
row "one \`POST /notify\` to $live receivers, $size_text registered, the others stale" \
  "$(fmt "$m" 1) ms" "$(fmt "$d" 1) ms" "$(ratio "$d" "$m")×"

mode=full
((quick)) && mode=quick
echo
echo "Registry benchmarks ($mode mode, $(date -u +%Y-%m-%dT%H:%MZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown))"
echo "Machine: $(nproc) cores; release build; Redis $(redis-server --version | sed -n 's/.*v=\([0-9.]*\).*/\1/p') on loopback."
echo "Medians of $repeats repeats, the side measured first alternating."
echo
echo "| figure | in memory | Redis | Redis / in memory |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
