#!/usr/bin/env bash
# A wave of idle connections at the descriptor limit: for each relay binary given, starts it with
# an open-file limit of <limit> (prlimit), opens <connections> TCP connections to it that send
# nothing (bench/idle_wave.py, in processes of at most 10,000 each), and then times a new
# client's GET /health (curl, up to 90 s). Prints, per binary: the connections the wave got
# established, the relay's descriptors, the new client's status and time, and the relay's log
# records about descriptors. Not part of scripts/test.sh (a relay that does not make room takes
# its whole 60-second head time-out to answer).
#
# Usage: bench/descriptor_wave.sh [connections] [limit] [relay-binary...]
#        (default: 21000 20000 build/release/bin/notification-relay, built here)
set -euo pipefail
cd "$(dirname "$0")/.."

connections=${1:-21000}
limit=${2:-20000}
shift $(($# < 2 ? $# : 2))
binaries=("$@")

source bench/lib.sh relay-descriptor-wave
if ((${#binaries[@]} == 0)); then
  build_relay >/dev/null
  binaries=(build/release/bin/notification-relay)
fi

# The wave's processes each hold up to 10,000 sockets.
ulimit -n "$(ulimit -Hn)"
((connections / 10000 + 1 <= 64)) || fail "too many connections"

descriptors() { ls "/proc/$1/fd" | wc -l; }

for binary in "${binaries[@]}"; do
  echo "== $binary: $connections idle connections, descriptor limit $limit"
  start_relay_at "$work/relay.log" "$binary" prlimit --nofile="$limit:$limit"
  relay=$relay_pid
  curl -s -o /dev/null "http://127.0.0.1:$relay_port/health" || fail "the relay does not answer"
  baseline=$(descriptors "$relay")

  wave=()
  left=$connections
  part=0
  while ((left > 0)); do
    n=$((left < 10000 ? left : 10000))
    python3 bench/idle_wave.py "$relay_port" "$n" >"$work/wave.$part" &
    started+=($!)
    wave+=($!)
    left=$((left - n))
    part=$((part + 1))
  done
  for ((i = 0; i < part; i++)); do
    for _ in $(seq 1 300); do
      [[ -s $work/wave.$i ]] && break
      sleep 0.1
    done
  done
  read -r established pending < <(awk '{e += $2; p += $3} END {print e + 0, p + 0}' "$work"/wave.*)
  echo "wave: $established established, $pending still in the handshake after 10 s;" \
    "relay descriptors: $baseline before, $(descriptors "$relay") now"

  result=$(curl -s -o /dev/null -m 90 -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$relay_port/health" || true)
  echo "new client's GET /health: status ${result% *}, ${result#* } s"
  echo "relay descriptors after: $(descriptors "$relay")"
  grep -a 'Descriptors running short' "$work/relay.log" | head -3 || true

  kill "${wave[@]}" 2>/dev/null || true
  wait "${wave[@]}" 2>/dev/null || true
  stop_relay "$relay"
  rm -f "$work"/wave.*
done
