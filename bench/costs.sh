#!/usr/bin/env bash
# What held notifications and large answers cost the relay in memory, on loopback.
#
# Usage: bash bench/costs.sh held [<count> [<MiB>]]
#          One receiver that reads every request and never answers; <count> (default 10)
#          concurrent /notify, each with a body of <MiB> MiB (default 15). Prints how many were
#          taken and refused, the relay's RSS before, with every notification held (in their
#          30-second wait), per held notification, and 5 s after the waits ended (abandoned
#          deliveries running), and the peak (VmHWM).
#        bash bench/costs.sh flood [<count> [<waves>]]
#          One receiver that never answers; one sender (127.0.0.1) posts <count> (default 1000)
#          /notify at once, <waves> times (default 4), each wave once the previous one was
#          answered (after the 30-second wait), leaving its deliveries abandoned; then another
#          sender (127.0.0.2) posts one. Prints the statuses of each wave and whether the other
#          sender's notification was taken (its delivery started) or refused.
#        bash bench/costs.sh answers [<count> [<MiB>]]
#          nginx as the one receiver, answering a JSON object of <MiB> MiB (default 15);
#          <count> (default 40) concurrent /notify. Prints their statuses and the peak RSS.
#
# BENCH_RELAY=<binary> measures that binary (e.g. an older build, to compare); otherwise the
# release build is made and used. BENCH_ENV="VRX_…=… …" adds settings to the relay's environment.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  held | flood | answers) ;;
  *) echo "usage: bash bench/costs.sh held|flood|answers [<count> [<MiB>|<waves>]]" >&2
     exit 2 ;;
esac
count=${2:-$(case $mode in held) echo 10 ;; flood) echo 1000 ;; *) echo 40 ;; esac)}
mib=${3:-15}
relay=${BENCH_RELAY:-build/release/bin/notification-relay}

source bench/lib.sh relay-costs
[[ -n ${BENCH_RELAY:-} ]] || build_relay
chmod 755 "$work"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# --- the receiver ---------------------------------------------------------------------------------
receiver_port=$(free_port)
if [[ $mode != answers ]]; then
  python3 - "$receiver_port" <<'EOF' &
import socket, sys, threading
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(4096)
def drain(c):
    while c.recv(1 << 16):
        pass
while True:
    c, _ = server.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
EOF
  started+=($!)
  wait_for_port "$receiver_port"
else
  mkdir -p "$work/www"
  json_answer_file "$work/www/answer.json" "$mib"
  nginx_conf receiver "$receiver_port" off "root $work/www;
    location / { try_files /answer.json =404; error_page 405 =200 \$uri; }"
  nginx_start receiver "$receiver_port"
fi

# --- the relay --------------------------------------------------------------------------------------
# shellcheck disable=SC2086 # BENCH_ENV is a list of settings
start_relay_at "$work/relay.log" "$relay" env ${BENCH_ENV:-}
curl -sf -o /dev/null "http://127.0.0.1:$relay_port/addClient" -H 'content-type: application/json' \
  -d "{\"ip\":\"127.0.0.1\",\"port\":\"$receiver_port\",\"method\":\"http\",\"endpoint\":\"/r\"}" ||
  fail "registration failed"

# --- a flood from one sender, then another sender ---------------------------------------------------
# Posts <count> /notify at once from <source>; prints the statuses ("000": no answer).
post_from() { # source count title
  python3 - "$relay_port" "$1" "$2" "$3" <<'EOF'
import collections, socket, sys, threading
port, source, count, title = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
body = ('{"title":"%s","body":"b"}' % title).encode()
request = (b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
got = collections.Counter()
def one():
    status = "000"
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0))
        s.sendall(request)
        head = s.recv(64).decode("latin-1")
        status = head.split(" ")[1] if head.startswith("HTTP/") else "000"
        s.close()
    except OSError:
        pass
    got[status] += 1
threads = [threading.Thread(target=one) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join("%d×%s" % (n, s) for s, n in sorted(got.items())))
EOF
}
if [[ $mode == flood ]]; then
  echo "relay: $relay ${BENCH_ENV:-}"
  for ((wave = 1; wave <= ${3:-4}; wave++)); do
    echo "wave $wave from 127.0.0.1: $(post_from 127.0.0.1 "$count" "wave $wave")"
  done
  notes=$(grep -c 'Sending note to' "$work/relay.log" || true)
  post_from 127.0.0.2 1 "another sender" >"$work/other" &
  started+=($!)
  sleep 3
  if (($(grep -c 'Sending note to' "$work/relay.log" || true) > notes)); then
    echo "another sender (127.0.0.2) then: taken (its delivery started)"
  else
    echo "another sender (127.0.0.2) then: $(cat "$work/other")"
    grep 'Notification refused' "$work/relay.log" | tail -1 | sed 's/^/  /' || true
  fi
  exit 0
fi

# --- the notifications ------------------------------------------------------------------------------
body_mib=$([[ $mode == held ]] && echo "$mib" || echo 0)
python3 - "$work/notification.json" "$body_mib" <<'EOF'
import sys
size = int(float(sys.argv[2]) * 1024 * 1024)
with open(sys.argv[1], "w") as f:
    f.write('{"title":"costs","body":"' + "x" * size + '"}')
EOF
sleep 0.5
rss_before=$(rss_kib "$relay_pid")
start=$(date +%s.%N)
for ((i = 0; i < count; i++)); do
  curl -s -m 120 -o "$work/reply.$i" -w '%{http_code}\n' "http://127.0.0.1:$relay_port/notify" \
    -H 'content-type: application/json' --data-binary "@$work/notification.json" \
    >"$work/status.$i" 2>/dev/null &
  started+=($!)
done

statuses() { cat "$work"/status.* 2>/dev/null | sort | uniq -c | awk '{printf "%s×%s ", $1, $2}'; }
if [[ $mode == held ]]; then
  # Every notification is held (its delivery started) or refused.
  for _ in $(seq 1 600); do
    taken=$(grep -c 'Sending note to' "$work/relay.log" || true)
    refused=$(cat "$work"/status.* 2>/dev/null | grep -c '^503' || true)
    ((taken + refused >= count)) && break
    sleep 0.1
  done
  sleep 2
  rss_held=$(rss_kib "$relay_pid")
  echo "relay: $relay ${BENCH_ENV:-}"
  echo "notifications: $count of $mib MiB; held $taken, refused $refused so far"
  echo "RSS: before $rss_before KiB, all held $rss_held KiB," \
    "per held notification $(((rss_held - rss_before) / (taken > 0 ? taken : 1))) KiB"
  health=$(curl -s -m 10 -o /dev/null -w '%{http_code} in %{time_total} s' \
    "http://127.0.0.1:$relay_port/health" || echo "no answer")
  echo "GET /health while held: $health"
  wait_for_all() { for _ in $(seq 1 900); do
    (($(cat "$work"/status.* 2>/dev/null | grep -c .) >= count)) && return 0; sleep 0.1; done; }
  wait_for_all
  sleep 5
  echo "statuses: $(statuses)after $(echo "$(date +%s.%N) - $start" | bc) s"
  echo "RSS 5 s after the waits ended (abandoned deliveries running): $(rss_kib "$relay_pid") KiB"
  # One more notification now: taken (its delivery starts) or refused.
  notes=$(grep -c 'Sending note to' "$work/relay.log" || true)
  next=$(curl -s -m 3 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$relay_port/notify" \
    -H 'content-type: application/json' --data-binary "@$work/notification.json" || true)
  sleep 0.5
  if (($(grep -c 'Sending note to' "$work/relay.log" || true) > notes)); then
    echo "one more /notify then: taken (its delivery started)"
  else
    echo "one more /notify then: ${next:-no answer}"
  fi
  echo "peak RSS (VmHWM): $(hwm_kib "$relay_pid") KiB"
else
  for _ in $(seq 1 3000); do
    (($(cat "$work"/status.* 2>/dev/null | grep -c .) >= count)) && break
    sleep 0.1
  done
  echo "relay: $relay ${BENCH_ENV:-}"
  echo "notifications: $count at once, one receiver answering $mib MiB"
  echo "statuses: $(statuses)after $(echo "$(date +%s.%N) - $start" | bc) s"
  # One receiver: one record per reply.
  replies_with() { grep -l -F "$1" "$work"/reply.* 2>/dev/null | wc -l; }
  echo "records with the answer kept: $(replies_with '"forwarded_to_returned"')," \
    "left out: $(replies_with '"answer_left_out"'), failed: $(replies_with '"Forward failed')"
  echo "RSS: before $rss_before KiB, peak (VmHWM) $(hwm_kib "$relay_pid") KiB"
fi
