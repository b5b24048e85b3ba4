# Shared by the benchmark scripts (sourced, not run): a work folder removed on exit, the processes
# started in the background (`started+=($!)`), stopped on exit, and small helpers.
# Usage: source bench/lib.sh <work-folder-prefix>

work=$(mktemp -d "/tmp/$1.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "bench: $*" >&2
  exit 1
}

median() { # numbers as arguments
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) exit 1
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

wait_for_port() { # port
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on port $1"
}

# The release tree, build/release. build_relay: the relay alone (the `release` preset).
# build_bench: the given targets, everything by default, with the benchmark programs beside the
# relay (the `bench` preset, which needs Google Benchmark; they are never installed or packaged).
build_relay() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target notification-relay >&2
}
build_bench() { # [target...]
  cmake --preset bench >/dev/null
  if (($#)); then cmake --build --preset bench --target "$@" >&2; else cmake --build --preset bench >&2; fi
}

# Starts `binary` (under the prefix command, if any) on port 0 with its standard output in `log`
# and its standard error in `log`.err; sets relay_pid and relay_port from its listening line.
start_relay_at() { # log binary [prefix...]
  local log=$1 binary=$2
  shift 2
  VRX_MESSAGE_PROXY_LISTEN_PORT=0 "$@" "$binary" >"$log" 2>"$log.err" &
  relay_pid=$!
  started+=("$relay_pid")
  relay_port=
  for _ in $(seq 1 1500); do
    relay_port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\).*/\1/p' "$log")
    [[ -n $relay_port ]] && return 0
    kill -0 "$relay_pid" 2>/dev/null || fail "$binary ended: $(tail -3 "$log.err")"
    sleep 0.02
  done
  stop_relay "$relay_pid"
  fail "no listening line from $binary"
}
stop_relay() { # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; } # pid

# nginx in the work folder: `nginx_conf` writes $work/nginx/<name>.conf, one worker, no daemon,
# its own pid file and temporary folders, the access log given (a file or `off`), the lines given
# in http { } and in the server that listens on 127.0.0.1:<port>, and (optionally) top-level lines.
# `nginx_start` starts it (under the prefix command, if any) and waits for its port.
nginx_conf() { # name port access-log server-lines [http-lines] [top-level-lines]
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/$1.conf" <<CONF
worker_processes 1;
daemon off;
${6:-}
pid $work/nginx/$1.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $3;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/json;
  ${5:-}
  server {
    listen 127.0.0.1:$2;
    $4
  }
}
CONF
}
nginx_start() { # name port [prefix...]
  local name=$1 port=$2
  shift 2
  "$@" nginx -p "$work/nginx" -c "$work/nginx/$name.conf" -e "$work/nginx/error.log" &
  started+=($!)
  wait_for_port "$port"
}

# The notification that the fan-out figures send ($work/notification.json) and what the relay
# forwards to each receiver for it ($work/payload.json), which the bare libcurl loop sends.
notification_files() {
  printf '%s' '{"title":"Build 4711 finished","body":"All 2,314 tests passed on main.","app":"CI","timeout_ms":5000}' \
    >"$work/notification.json"
  printf '%s' '{"title":"Build 4711 finished","body":"All 2,314 tests passed on main.","app":"CI","icon":"","timeout_ms":5000,"meta":{"proxy_ts":1797303600,"client_ip":"127.0.0.1","user_agent":null}}' \
    >"$work/payload.json"
}

# One fan-out measurement of each side, the way every fan-out figure is taken: $notify_rounds
# notifications to <receivers> receivers registered at <relay-port>, sent from the load core
# (milliseconds per notification), and the same rounds of the forwarded payload to the same URLs
# from the bare libcurl loop on the server core. Both need $client, $curl_loop, the core prefixes
# and notification_files.
relay_fanout_ms() { # relay-port receivers
  "${on_load_core[@]}" "$client" notify "$1" "$notify_rounds" "$work/notification.json" "$2"
}
bare_loop_ms() { # receiver-port receivers
  local urls=() i
  for ((i = 0; i < $2; i++)); do urls+=("http://127.0.0.1:$1/r/$i"); done
  "${on_server_core[@]}" "$curl_loop" "$notify_rounds" "$work/payload.json" "${urls[@]}"
}

# A JSON answer of exactly <MiB> MiB, {"data":"xx…x"}, at <path>, for receivers that answer large.
json_answer_file() { # path MiB
  python3 - "$1" "$2" <<'PY'
import sys
size = int(sys.argv[2]) * 1024 * 1024
head, tail = b'{"data":"', b'"}'
with open(sys.argv[1], "wb") as f:
    f.write(head + b"x" * (size - len(head) - len(tail)) + tail)
PY
}
