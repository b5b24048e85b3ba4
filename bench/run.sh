#!/usr/bin/env bash
# The benchmark table: the relay side by side with its references, measured in one run.
# Each row alternates the two sides (the first side changes from one repeat to the next),
# repeats, and reports the median, minimum and maximum of each side; the ratio of the medians is
# what counts, with the spread of the ratios of the rounds (each round measures both sides).
# A goal is met only when every round clears it. Servers run on one core and the load
# generators on the other (taskset), the same way for both sides.
#
# Usage: bash bench/run.sh [--quick]
#   BENCH_RELAY=<binary> measures that relay binary instead of the one built here (to compare a
#   change against an older build in the same conditions).
#   --quick  a few seconds of measuring (fewer repeats, fan-out to 1 and 10 receivers, a registry
#            of 10,000): checks that the instrument still works. A missed goal never fails the
#            run; a broken instrument (a wrong answer, a tool that fails) does.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
esac

if ((quick)); then
  repeats=2 wrk_seconds=1 fanout_sizes="1 10" notify_rounds=10 apprise_runs=1
  registry_size=10000 latency_batch=500 health_rounds=5 startups=2 startup_rounds=5
else
  repeats=7 wrk_seconds=3 fanout_sizes="1 10 100" notify_rounds=40 apprise_runs=3
  registry_size=100000 latency_batch=2000 health_rounds=20 startups=5 startup_rounds=10
fi

bash scripts/install-deps.sh build bench >&2

relay=${BENCH_RELAY:-build/release/bin/notification-relay}
client=build/release/bench/load_client
curl_loop=build/release/bench/curl_loop_bench

# Servers (the relay, the reference nginx, the bare loop that stands in for the relay) on one
# core; load generators and the receivers on the other, when the machine has two.
# Prefixes of commands, not functions: a background command must be the process itself, so that
# $! is the server's pid (taskset execs it).
on_server_core=() on_load_core=()
if (($(nproc) >= 2)); then on_server_core=(taskset -c 0) on_load_core=(taskset -c 1); fi

source bench/lib.sh relay-bench
build_bench

spread() { # numbers as arguments: "median min max"
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) exit 1
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}

# --- nginx: the reference server (server core) and the receivers (load core), one worker each,
# access log on ----------------------------------------------------------------------------------
health_body='{"ok":true,"stale_after_minutes":10,"forward_to":{}}'
added_body='{"ok":true,"added":"http://127.0.0.1:9/a/1"}'
ref_port=$("$client" free-port)
receiver_port=$("$client" free-port)
[[ $ref_port != "$receiver_port" ]] || receiver_port=$("$client" free-port)
nginx_conf reference "$ref_port" "$work/nginx/access.log" \
  "location = /health { return 200 '$health_body'; }
    location = /addClient { return 200 '$added_body'; }" "keepalive_requests 100000000;"
nginx_conf receivers "$receiver_port" "$work/nginx/receiver.log" "location / { return 200 '{}'; }" \
  "keepalive_requests 100000000;"
nginx_start reference "$ref_port" "${on_server_core[@]}"
nginx_start receivers "$receiver_port" "${on_load_core[@]}"

# --- the relay: release binary, port 0, its console to a file ------------------------------------
relay_count=0
start_relay() { # sets relay_pid, relay_port
  relay_count=$((relay_count + 1))
  start_relay_at "$work/relay-$relay_count.log" "$relay" "${on_server_core[@]}"
}

# --- wrk: requests per second, refusing runs with errors or non-2xx answers ----------------------
cat >"$work/add_client.lua" <<'EOF'
-- Every request registers a receiver URL not seen before.
counter = 0
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
request = function()
  counter = counter + 1
  return wrk.format(nil, "/addClient", nil,
    '{"ip":"127.0.0.1","port":"9","method":"http","endpoint":"/a/' .. counter .. '"}')
end
EOF
wrk_rps() { # url [wrk options]
  local url=$1 out
  shift
  out=$("${on_load_core[@]}" wrk -t1 -c50 -d"${wrk_seconds}s" "$@" "$url") || fail "wrk failed on $url"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then fail "wrk saw errors on $url: $out"; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# Runs "relay" and "reference" measurements alternately; each prints one number (or two).
# Usage: alternate <repeats> <relay command> <reference command>; sets relay_values, ref_values.
alternate() {
  local times=$1 relay_cmd=$2 ref_cmd=$3 r side v
  relay_values=() ref_values=()
  for ((r = 0; r < times; r++)); do
    for side in relay ref; do
      ((r % 2)) && side=$([[ $side == relay ]] && echo ref || echo relay)
      if [[ $side == relay ]]; then
        v=$(eval "$relay_cmd") || fail "relay side failed: $relay_cmd"
        relay_values+=("$v")
      else
        v=$(eval "$ref_cmd") || fail "reference side failed: $ref_cmd"
        ref_values+=("$v")
      fi
      [[ $v =~ ^[0-9.]+( [0-9.]+)?$ ]] || fail "not a figure: '$v'"
    done
  done
}

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
fmt() { printf "%'.${2:-0}f" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
meets() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
  ok = (op == ">=") ? (v >= g) : (v <= g); print ok ? "yes" : "**no**" }'; }
# "median (min–max)" of the numbers given, each with `digits` decimals.
with_spread() { # digits numbers...
  local d=$1 m lo hi
  shift
  read -r m lo hi < <(spread "$@")
  echo "$(fmt "$m" "$d") ($(fmt "$lo" "$d")–$(fmt "$hi" "$d"))"
}
# The ratio of the two sides' medians and the spread of the rounds' own ratios, from relay_values
# and ref_values (`inverse` divides the reference by the relay). Sets x, x_lo, x_hi.
ratios() { # [inverse]
  local i a b per=()
  for i in "${!relay_values[@]}"; do
    a=${relay_values[$i]%% *} b=${ref_values[$i]%% *}
    if [[ ${1:-} == inverse ]]; then per+=("$(ratio "$b" "$a")"); else per+=("$(ratio "$a" "$b")"); fi
  done
  a=$(median "${relay_values[@]}") b=$(median "${ref_values[@]}")
  if [[ ${1:-} == inverse ]]; then x=$(ratio "$b" "$a"); else x=$(ratio "$a" "$b"); fi
  read -r _ x_lo x_hi < <(spread "${per[@]}")
}
ratio_text() { echo "$x ($x_lo–$x_hi)"; }
# yes: every round clears the goal; **no**: the medians miss it; otherwise the spread straddles it.
judge() { # op goal (uses x, x_lo, x_hi)
  awk -v m="$x" -v lo="$x_lo" -v hi="$x_hi" -v op="$1" -v g="$2" 'BEGIN {
    if (op == ">=") print (lo >= g) ? "yes" : (m < g) ? "**no**" : "unclear (spread)"
    else print (hi <= g) ? "yes" : (m > g) ? "**no**" : "unclear (spread)" }'
}

# --- GET /health, empty registry ------------------------------------------------------------------
echo "measuring GET /health ..." >&2
start_relay
alternate "$repeats" 'wrk_rps "http://127.0.0.1:$relay_port/health"' \
  'wrk_rps "http://127.0.0.1:$ref_port/health"'
stop_relay "$relay_pid"
ratios
row '`GET /health`, empty registry, keep-alive, `wrk -t1 -c50`' \
  "$(with_spread 0 "${relay_values[@]}") rps" "nginx $(with_spread 0 "${ref_values[@]}") rps" \
  "$(ratio_text)× nginx" "≥ 1.0× nginx" "$(judge ">=" 1.0)"

# --- POST /addClient, distinct URLs (a fresh relay each time, so each run starts empty) ----------
echo "measuring POST /addClient ..." >&2
add_client_relay() {
  local v
  start_relay
  v=$(wrk_rps "http://127.0.0.1:$relay_port/addClient" -s "$work/add_client.lua") ||
    { stop_relay "$relay_pid"; exit 1; }
  stop_relay "$relay_pid"
  echo "$v"
}
alternate "$repeats" 'add_client_relay' \
  'wrk_rps "http://127.0.0.1:$ref_port/addClient" -s "$work/add_client.lua"'
ratios
row '`POST /addClient`, keep-alive, distinct URLs, `wrk -t1 -c50`' \
  "$(with_spread 0 "${relay_values[@]}") rps" "nginx $(with_spread 0 "${ref_values[@]}") rps" \
  "$(ratio_text)× nginx" "≥ 0.8× nginx" "$(judge ">=" 0.8)"

# --- POST /notify fan-out --------------------------------------------------------------------------
notification_files
received() { wc -l <"$work/nginx/receiver.log"; }
apprise_ms() { # receivers: times one apprise run and checks that every receiver got its POST
  local n=$1 i before after t0 t1 urls=()
  for ((i = 0; i < n; i++)); do urls+=("json://127.0.0.1:$receiver_port/r/$i"); done
  before=$(received)
  t0=$(date +%s%N)
  "${on_server_core[@]}" apprise -t "Build 4711 finished" -b "All 2,314 tests passed on main." "${urls[@]}" \
    >"$work/apprise.out" 2>&1 || fail "apprise failed: $(cat "$work/apprise.out")"
  t1=$(date +%s%N)
  sleep 0.1 # nginx writes its log line after the answer
  after=$(received)
  ((after - before == n)) || fail "apprise reached $((after - before)) of $n receivers"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e6}'
}
for n in $fanout_sizes; do
  echo "measuring POST /notify to $n receivers ..." >&2
  start_relay
  "$client" register "$relay_port" 0 "$n" "$receiver_port" /r/ >/dev/null ||
    fail "registering $n receivers failed"
  urls=()
  for ((i = 0; i < n; i++)); do urls+=("http://127.0.0.1:$receiver_port/r/$i"); done
  alternate "$repeats" \
    '"${on_load_core[@]}" "$client" notify "$relay_port" "$notify_rounds" "$work/notification.json" "$n"' \
    '"${on_server_core[@]}" "$curl_loop" "$notify_rounds" "$work/payload.json" "${urls[@]}"'
  ratios
  row "\`POST /notify\` to $n receiver(s)" "$(with_spread 3 "${relay_values[@]}") ms" \
    "bare libcurl loop $(with_spread 3 "${ref_values[@]}") ms" \
    "$(ratio_text)× the loop" "≤ 1.15× the loop" "$(judge "<=" 1.15)"
  # apprise: one run per repeat, each beside one relay measurement.
  alternate "$apprise_runs" '"${on_load_core[@]}" "$client" notify "$relay_port" "$notify_rounds" "$work/notification.json" "$n"' \
    'apprise_ms "$n"'
  ratios inverse
  row "\`POST /notify\` to $n receiver(s)" "$(with_spread 3 "${relay_values[@]}") ms" \
    "apprise $(with_spread 1 "${ref_values[@]}") ms" \
    "$(ratio_text)× faster" "≥ 10× faster than apprise" "$(judge ">=" 10)"
  stop_relay "$relay_pid"
done

# --- a full registry beside an empty one -----------------------------------------------------------
echo "measuring a registry of $registry_size receivers ..." >&2
start_relay
empty_pid=$relay_pid empty_port=$relay_port
start_relay
full_pid=$relay_pid full_port=$relay_port
"$client" register "$full_port" 0 "$registry_size" 9 /fill/ >/dev/null || fail "filling failed"
rss_full=$(rss_kib "$full_pid") rss_empty=$(rss_kib "$empty_pid")
alternate "$repeats" '"${on_load_core[@]}" "$client" health "$full_port" "$health_rounds" "$registry_size"' \
  '"${on_load_core[@]}" "$client" health "$empty_port" "$health_rounds" 0'
health_full=$(median "${relay_values[@]}") health_empty=$(median "${ref_values[@]}")
full_p50=() full_p99=() empty_p50=() empty_p99=()
for ((r = 0; r < repeats; r++)); do
  first=$((registry_size + r * latency_batch))
  order="$full_port $empty_port"
  ((r % 2)) && order="$empty_port $full_port"
  for port in $order; do
    read -r p50 p99 < <("${on_load_core[@]}" "$client" register "$port" "$first" "$latency_batch" 9 /more/) ||
      fail "timed registrations failed"
    [[ -n ${p99:-} ]] || fail "timed registrations gave no figures"
    if [[ $port == "$full_port" ]]; then full_p50+=("$p50") full_p99+=("$p99")
    else empty_p50+=("$p50") empty_p99+=("$p99"); fi
  done
done
stop_relay "$full_pid"
stop_relay "$empty_pid"
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
size_text=$(fmt "$registry_size")
row "$size_text receivers: RSS" "$(mb "$rss_full") MB" "empty: $(mb "$rss_empty") MB" "—" \
  "≤ 40 MB" "$(meets "$(mb "$rss_full")" "<=" 40)"
a=$(median "${full_p50[@]}") b=$(median "${empty_p50[@]}")
row "$size_text receivers: \`/addClient\` p50 (new URL, one connection)" "$(fmt "$a") µs" \
  "empty: $(fmt "$b") µs" "$(ratio "$a" "$b")× empty" "—" "—"
a=$(median "${full_p99[@]}") b=$(median "${empty_p99[@]}") x=$(ratio "$a" "$b")
row "$size_text receivers: \`/addClient\` p99" "$(fmt "$a") µs" "empty: $(fmt "$b") µs" \
  "${x}× empty" "no worse than empty (≤ 1.15×: noise)" "$(meets "$x" "<=" 1.15)"
row "$size_text receivers: \`GET /health\`" "$(fmt "$health_full" 2) ms" \
  "empty: $(fmt "$health_empty" 3) ms" "$(ratio "$health_full" "$health_empty")× empty" "—" "—"

# --- idle -----------------------------------------------------------------------------------------
# Reference: a program that only loads and initialises libcurl, the floor that its shared
# libraries set for both figures.
echo "measuring start-up ..." >&2
alternate "$startups" \
  '"$client" startup "$startup_rounds" "$work/startup.log" "Proxy listening on" "$relay"' \
  '"$client" startup "$startup_rounds" "$work/startup.log" ready "$curl_loop" --idle'
column() { local c=$1; shift; printf '%s\n' "$@" | awk -v c="$c" '{print $c}'; }
startup_ms=$(median $(column 1 "${relay_values[@]}")) floor_ms=$(median $(column 1 "${ref_values[@]}"))
idle_rss=$(median $(column 2 "${relay_values[@]}")) floor_rss=$(median $(column 2 "${ref_values[@]}"))
# The relay's own share above the floor that libcurl's shared libraries set.
own_rss=$(awk -v a="$idle_rss" -v b="$floor_rss" 'BEGIN {print a - b}')
own_ms=$(awk -v a="$startup_ms" -v b="$floor_ms" 'BEGIN {printf "%.1f", a - b}')
row "idle: RSS" "$(mb "$idle_rss") MB" "libcurl alone: $(mb "$floor_rss") MB" \
  "+$(mb "$own_rss") MB" "≤ libcurl alone + 2 MB" "$(meets "$(mb "$own_rss")" "<=" 2)"
row "idle: exec to the listening line" "$(fmt "$startup_ms" 1) ms" \
  "libcurl alone: $(fmt "$floor_ms" 1) ms" "+$own_ms ms" "≤ libcurl alone + 2 ms" \
  "$(meets "$own_ms" "<=" 2)"

# --- micro-benchmarks of the hot pure functions (no network), on standard error -------------------
echo "micro-benchmarks ..." >&2
if ((quick)); then
  build/release/bench/micro_bench --benchmark_min_time=0.01 >&2 || fail "micro_bench failed"
else
  build/release/bench/micro_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    >&2 || fail "micro_bench failed"
fi

# --- the table ------------------------------------------------------------------------------------
mode=full
((quick)) && mode=quick
echo
echo "Benchmarks ($mode mode, $(date -u +%Y-%m-%dT%H:%MZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)${BENCH_RELAY:+, relay $BENCH_RELAY})"
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory"
echo "Median (minimum–maximum) of $repeats alternating repeats; ratio of the medians (spread of the"
echo "rounds' ratios); wrk runs ${wrk_seconds}s each; servers on core 0, load on core 1."
echo
echo "| figure | relay | reference | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"

# --- user-space instructions per request (callgrind): a figure the machine's load cannot move ----
if ((!quick)); then
  echo
  echo "Instructions per request under callgrind, one keep-alive connection, (2,200 − 200) / 2,000:"
  echo
  BENCH_RELAY="$relay" bash bench/instructions.sh | sed 's/^/    /'
fi
