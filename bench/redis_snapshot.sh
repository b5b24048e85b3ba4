#!/usr/bin/env bash
# The cost of reading a full shared registry out of Redis, beside the in-memory registry, in one
# run: GET /health (the snapshot, then the report) on relays that hold the same receivers, both
# unchanged since the last report and right after a change (one receiver refreshed through that
# relay before each report).
#
# One redis-server on loopback (no persistence) holds the registry; the relays on Redis all read
# that same registry, so every side reads the same bytes. Sides: the in-memory registry (filled
# with the same receivers), the release build's relay on Redis, and, with BENCH_BEFORE=<binary>,
# a second relay binary on Redis (an earlier build, for before and after in the same run). Each
# repeat times `rounds` GET /health on each side in turn, the first side rotating; the figure is
# the median of the repeats' medians. Beside it, Redis's own time per full read after a change
# (INFO commandstats, reset before each side's reads after a change; the slowest command counted
# of a script run by EVALSHA_RO and a transaction's EXEC, the registrations' scripts being short).
#
# Then bench/registry_snapshot.cpp times, inside one process, a notification's registry step (the
# removal pass and the snapshot) and the report on each kind of registry.
#
# Usage: [BENCH_BEFORE=<relay binary>] bash bench/redis_snapshot.sh [--quick]
#        (--quick: 10,000 receivers, fewer rounds)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: [BENCH_BEFORE=<binary>] bash bench/redis_snapshot.sh [--quick]" >&2; exit 2 ;;
esac
if ((quick)); then
  receivers=10000 repeats=3 rounds=5
else
  receivers=100000 repeats=5 rounds=10
fi

bash scripts/install-deps.sh build bench shared >&2
relay=build/release/bin/notification-relay
client=build/release/bench/load_client
before=${BENCH_BEFORE:-}

source bench/lib.sh relay-redis-snapshot-bench
build_bench notification-relay load_client registry_snapshot

redis_port=$("$client" free-port)
mkdir -p "$work/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save '' \
  --appendonly no --daemonize no >"$work/redis/redis.log" 2>&1 &
started+=($!)
wait_for_port "$redis_port"
redis_url="redis://127.0.0.1:$redis_port"

declare -A port
sides=(memory after)
[[ -n $before ]] && sides=(memory before after)
for side in "${sides[@]}"; do
  binary=$relay
  [[ $side == before ]] && binary=$before
  if [[ $side == memory ]]; then
    start_relay_at "$work/$side.log" "$binary"
  else
    start_relay_at "$work/$side.log" "$binary" env VRX_REGISTRY_URL="$redis_url"
  fi
  port[$side]=$relay_port
done
echo "filling $receivers receivers ..." >&2
"$client" register "${port[memory]}" 0 "$receivers" 9 /r/ >/dev/null || fail "filling failed (memory)"
"$client" register "${port[after]}" 0 "$receivers" 9 /r/ >/dev/null || fail "filling failed (Redis)"

key_bytes() { redis-cli -p "$redis_port" memory usage "$1" samples 0; }
key_members() { redis-cli -p "$redis_port" zcard "$1"; }
memory_line="Redis memory: order $(key_bytes vrx:registry:order) B, stamps $(key_bytes vrx:registry:stamps) B, change log $(key_bytes vrx:registry:changes) B ($(key_members vrx:registry:changes) members)"

script_usec() { # Redis's time per read since the last reset: its script or its transaction
  redis-cli -p "$redis_port" info commandstats |
    sed -n 's/^cmdstat_\(evalsha\|evalsha_ro\|exec\):calls=[0-9]*,usec=[0-9]*,usec_per_call=\([0-9.]*\).*/\2/p' |
    sort -g | tail -1
}

declare -A health changed redis_ms
for ((r = 0; r < repeats; r++)); do
  n=${#sides[@]}
  for ((i = 0; i < n; i++)); do
    side=${sides[$(((i + r) % n))]}
    health[$side]+=" $("$client" health "${port[$side]}" "$rounds" "$receivers")" ||
      fail "health failed ($side)"
    redis-cli -p "$redis_port" config resetstat >/dev/null
    after_change=()
    for ((k = 0; k < rounds; k++)); do
      "$client" register "${port[$side]}" "$k" 1 9 /r/ >/dev/null || fail "refresh failed ($side)"
      after_change+=("$("$client" health "${port[$side]}" 1 "$receivers")") ||
        fail "health failed ($side)"
    done
    changed[$side]+=" $(median "${after_change[@]}")"
    [[ $side == memory ]] || redis_ms[$side]+=" $(awk -v u="$(script_usec)" 'BEGIN {print u / 1000}')"
  done
done

echo
echo "GET /health, $receivers receivers ($(date -u +%Y-%m-%dT%H:%MZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown); load: $(uptime | sed 's/.*load average: //'))"
echo "Medians of $repeats repeats of $rounds rounds each, the first side rotating."
echo "$memory_line (after filling)"
echo
echo "| side | GET /health, unchanged | / in memory | right after a change | / in memory | Redis's time per read after a change (script or transaction) |"
echo "|---|---|---|---|---|---|"
m=$(median ${health[memory]})
mc=$(median ${changed[memory]})
for side in "${sides[@]}"; do
  h=$(median ${health[$side]})
  c=$(median ${changed[$side]})
  script=-
  [[ $side == memory ]] || script="$(printf '%.1f' "$(median ${redis_ms[$side]})") ms"
  printf '| %s | %.1f ms | %.2f× | %.1f ms | %.2f× | %s |\n' "$side" "$h" \
    "$(awk -v a="$h" -v b="$m" 'BEGIN {print a / b}')" "$c" \
    "$(awk -v a="$c" -v b="$mc" 'BEGIN {print a / b}')" "$script"
done

echo
echo "Inside one process (bench/registry_snapshot.cpp, database 1 of the same Redis): the registry's"
echo "step of a notification (its removal pass and snapshot) and the health report's text, right after"
echo "one receiver was refreshed; medians of $((repeats * 2)) rounds, the sides taking turns."
echo
build/release/bench/registry_snapshot "$redis_url/1" "$receivers" $((repeats * 2)) ||
  fail "registry_snapshot failed"
