#!/usr/bin/env bash
# The in-memory registry as it grows: one relay is filled to each size in turn (new URLs that
# nothing listens for, on one connection), and at each size the script takes its resident memory
# and the latency of new registrations (p50, p99 of a batch on one connection), alternating batch
# by batch with a second relay that holds only its own timed registrations, so that the load on
# the machine weighs on both sides alike. At the largest size
# it waits until every entry is stale and times one POST /notify, whose removal pass drops them
# all and logs each (no receiver is left, so the pass is the whole of the request); the script
# checks that every entry was removed and logged once. The pass is given as wall time and as the
# relay's own processor time.
#
# Usage: bash bench/registry_growth.sh [--quick]
#   sizes 0, 100,000 and 1,000,000 (quick: 0, 1,000, 10,000); a few minutes, one of them waiting
#   for the entries to go stale.
#   BENCH_RELAY=<binary> measures that relay binary instead of the one built here.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: bash bench/registry_growth.sh [--quick]" >&2; exit 2 ;;
esac
if ((quick)); then sizes=(0 1000 10000) batch=500 batches=2
else sizes=(0 100000 1000000) batch=2000 batches=5; fi

bash scripts/install-deps.sh build bench >&2
relay=${BENCH_RELAY:-build/release/bin/notification-relay}
client=build/release/bench/load_client
source bench/lib.sh relay-growth
build_bench

# Staleness counts whole minutes: with the threshold at 0, an entry is stale a minute after its
# latest registration.
start_relay() { # log-file; sets pid and port
  VRX_MESSAGE_PROXY_LISTEN_PORT=0 VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES=0 "$relay" >"$1" 2>&1 &
  pid=$!
  started+=("$pid")
  port=
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$1")
    [[ -n $port ]] && return 0
    sleep 0.02
  done
  fail "the relay did not start: $(cat "$1")"
}
start_relay "$work/empty.log"
empty_pid=$pid empty_port=$port
out="$work/relay.log"
start_relay "$out"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fmt() { printf "%'.${2:-0}f" "$1"; }

echo "| registered | RSS | \`/addClient\` p50 | \`/addClient\` p99 | beside it, a relay with only its timed registrations: p50 | p99 |"
echo "|---|---|---|---|---|---|"
filled=0 timed=0
timed_batch() { # port first; prints "p50 p99"
  local p50 p99
  read -r p50 p99 < <("$client" register "$1" "$2" "$batch" 9 /timed/) ||
    fail "timed registrations failed"
  [[ -n ${p99:-} ]] || fail "timed registrations gave no figures"
  echo "$p50 $p99"
}
for size in "${sizes[@]}"; do
  if ((size > filled)); then
    echo "filling to $size ..." >&2
    "$client" register "$port" "$filled" $((size - filled)) 9 /fill/ >/dev/null || fail "filling failed"
    filled=$size
  fi
  p50s=() p99s=() e50s=() e99s=()
  for ((b = 0; b < batches; b++)); do
    if ((b % 2)); then
      read -r e50 e99 < <(timed_batch "$empty_port" "$timed")
      read -r p50 p99 < <(timed_batch "$port" "$timed")
    else
      read -r p50 p99 < <(timed_batch "$port" "$timed")
      read -r e50 e99 < <(timed_batch "$empty_port" "$timed")
    fi
    p50s+=("$p50") p99s+=("$p99") e50s+=("$e50") e99s+=("$e99")
    timed=$((timed + batch))
  done
  echo "| $(fmt "$size") (+$(fmt "$timed") timed) | $(awk -v k="$(rss_kib "$pid")" 'BEGIN {printf "%.1f", k / 1024}') MB | $(median "${p50s[@]}") µs | $(median "${p99s[@]}") µs | $(median "${e50s[@]}") µs | $(median "${e99s[@]}") µs |"
done

stop_relay() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
stop_relay "$empty_pid"
total=$((filled + timed))
echo "waiting a minute for the $total entries to go stale ..." >&2
sleep 61
printf '%s' '{"title":"Build 4711 finished","body":"All tests passed."}' >"$work/notification.json"
# The relay's own processor time (user + system) as well as the wall time: on a busy machine the
# wall time of a long pass measures mostly the other processes.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_before=$(cpu_ticks "$pid")
seconds=$(curl -sS -o "$work/answer.json" -w '%{time_total}' -H 'content-type: application/json' \
  --data-binary @"$work/notification.json" "http://127.0.0.1:$port/notify") || fail "notify failed"
ticks_after=$(cpu_ticks "$pid")
[[ $(cat "$work/answer.json") == "[]" ]] || fail "notify answered $(head -c 200 "$work/answer.json")"
removed=$(grep -c "Removing stale client" "$out" || true)
((removed == total)) || fail "the pass removed $removed entries, not $total"
echo
echo "One \`POST /notify\` whose removal pass drops all $(fmt "$total") entries (each logged): $(fmt "$(awk -v s="$seconds" 'BEGIN {print s * 1000}')") ms, of which the relay's own processor time $(fmt "$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {print t * 1000 / hz}')") ms; RSS after it: $(awk -v k="$(rss_kib "$pid")" 'BEGIN {printf "%.1f", k / 1024}') MB"
