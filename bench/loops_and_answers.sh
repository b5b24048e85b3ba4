#!/usr/bin/env bash
# Loop and large-answer figures of one relay binary, on loopback, with nginx as the receiver.
#
# Usage: bash bench/loops_and_answers.sh loop [<host>]
#          The relay registered at itself (as http://<host>:<port>/notify, default 127.0.0.1) and a
#          real receiver beside it; one /notify. Prints the copies the receiver got, the answer's
#          status and time, and the relay's descriptor and RSS peaks.
#        bash bench/loops_and_answers.sh answers [<receivers> [<MiB>]]
#          <receivers> registrations (default 1000) of a receiver answering a JSON object of
#          <MiB> MiB (default 16); one /notify. Prints the records, the reply size, the time and
#          the relay's peak RSS (VmHWM). The goal: every record, peak RSS under 256 MB.
#
# BENCH_RELAY=<binary> measures that binary (e.g. an older build, to compare); otherwise the
# release build is made and used. Each run is capped: LOOP_LIMIT_FILES descriptors (default
# 1024) for the relay in the loop case, and BENCH_SECONDS seconds (default 120) for the whole
# /notify, so a relay without loop detection cannot take the machine down.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  loop | answers) ;;
  *) echo "usage: bash bench/loops_and_answers.sh loop [<host>] | answers [<receivers> [<MiB>]]" >&2
     exit 2 ;;
esac
cap=${BENCH_SECONDS:-120}

relay=${BENCH_RELAY:-build/release/bin/notification-relay}

source bench/lib.sh relay-loops
[[ -n ${BENCH_RELAY:-} ]] || build_relay
chmod 755 "$work" # nginx workers read the answer file as an unprivileged user
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- nginx: the receiver; a POST gets the file as a 200 answer ----------------------------------
receiver_port=$(free_port)
mkdir -p "$work/www"
if [[ $mode == answers ]]; then
  mib=${3:-16}
  json_answer_file "$work/www/answer.json" "$mib"
else
  printf '{}' >"$work/www/answer.json"
fi
nginx_conf receiver "$receiver_port" "$work/nginx/receiver.log" "root $work/www;
    location / { try_files /answer.json =404; error_page 405 =200 \$uri; }"
nginx_start receiver "$receiver_port"

# --- the relay ----------------------------------------------------------------------------------
files=$(ulimit -Hn)
[[ $mode == loop ]] && files=${LOOP_LIMIT_FILES:-1024}
(ulimit -n "$files" && exec env VRX_MESSAGE_PROXY_LISTEN_PORT=0 "$relay") \
  >"$work/relay.log" 2>"$work/relay.err" &
relay_pid=$!
started+=("$relay_pid")
relay_port=
for _ in $(seq 1 200); do
  relay_port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$work/relay.log")
  [[ -n $relay_port ]] && break
  sleep 0.02
done
[[ -n $relay_port ]] || fail "no listening line from the relay: $(cat "$work/relay.err")"

register() { # host port endpoint
  curl -sf -o /dev/null "http://127.0.0.1:$relay_port/addClient" \
    -H 'content-type: application/json' \
    -d "{\"ip\":\"$1\",\"port\":\"$2\",\"method\":\"http\",\"endpoint\":\"$3\"}" ||
    fail "registration of $1:$2$3 failed"
}

if [[ $mode == loop ]]; then
  register 127.0.0.1 "$receiver_port" /receiver
  register "${2:-127.0.0.1}" "$relay_port" /notify
else
  receivers=${2:-1000}
  for ((i = 0; i < receivers; i++)); do register 127.0.0.1 "$receiver_port" "/a/$i"; done
fi
: >"$work/nginx/receiver.log"

# Samples the relay's descriptors every 10 ms while the notification runs.
sample() {
  local peak=0 n
  while kill -0 "$relay_pid" 2>/dev/null && [[ ! -e $work/done ]]; do
    n=$(fd_count "$relay_pid")
    ((n > peak)) && peak=$n
    echo "$peak" >"$work/fd-peak"
    sleep 0.01
  done
}
fds_before=$(fd_count "$relay_pid")
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$relay_pid/status")
sample &
sampler=$!
started+=("$sampler")
status=$(curl -s -m "$cap" -o "$work/reply.json" -w '%{http_code} after %{time_total} s' \
  "http://127.0.0.1:$relay_port/notify" -H 'content-type: application/json' \
  -d '{"title":"bench","body":"loops and answers"}' || true)
touch "$work/done"
wait "$sampler" 2>/dev/null || true
health=$(curl -s -m 30 -o /dev/null -w '%{http_code} in %{time_total} s' \
  "http://127.0.0.1:$relay_port/health" || echo "no answer")
sleep 1
alive=yes
kill -0 "$relay_pid" 2>/dev/null || alive=no
rss_peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$relay_pid/status" 2>/dev/null || echo "?")
fds_after=$(fd_count "$relay_pid")

echo "relay: $relay"
echo "notify: status ${status:-none} (cap $cap s)"
echo "records: $(grep -o '"forwarded_to"' "$work/reply.json" | wc -l), reply $(stat -c %s "$work/reply.json") bytes"
echo "copies at the receiver: $(wc -l <"$work/nginx/receiver.log")"
echo "descriptors: before $fds_before, peak $(cat "$work/fd-peak" 2>/dev/null || echo ?), 1 s after $fds_after (limit $files)"
echo "RSS: before $rss_before KiB, peak $rss_peak KiB"
echo "GET /health afterwards: $health; relay still running: $alive"
echo "loop records in the log: $(grep -c 'Loop detected' "$work/relay.log" || true)"
echo "first record: $(head -c 300 "$work/reply.json")"
