#!/usr/bin/env bash
# One real scrape of the relay's metrics by a Prometheus server, all on loopback: builds the
# release binary, starts the relay with VRX_METRICS_PORT, a receiver that answers 200, sends a
# little traffic, starts Debian's prometheus with a one-target configuration, waits for its
# scrape and prints what its HTTP query API answers.
#
# Usage: bash bench/prometheus-scrape.sh
#   METRICS_PORT (default 19464) and PROMETHEUS_PORT (default 19090) must be free on 127.0.0.1.
#   RELAY=<binary> uses that relay binary instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."

metrics_port=${METRICS_PORT:-19464}
prometheus_port=${PROMETHEUS_PORT:-19090}
bash scripts/install-deps.sh build metrics >&2
relay=${RELAY:-build/release/bin/notification-relay}

source bench/lib.sh relay-prometheus
[[ -n "${RELAY:-}" ]] || build_relay

# A receiver that answers every POST with 200 and {}.
python3 -c '
import http.server, sys
class R(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["content-length"]))
        self.send_response(200)
        self.send_header("content-length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *_): pass
s = http.server.HTTPServer(("127.0.0.1", 0), R)
print(s.server_address[1], flush=True)
s.serve_forever()' >"$work/receiver.port" &
started+=($!)

VRX_MESSAGE_PROXY_LISTEN_PORT=0 VRX_METRICS_PORT=$metrics_port "$relay" >"$work/relay.log" &
started+=($!)
for _ in $(seq 100); do
  grep -q "Proxy listening" "$work/relay.log" && [[ -s "$work/receiver.port" ]] && break
  sleep 0.1
done
port=$(sed -n 's/.*Proxy listening on http:\/\/0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/relay.log")
receiver_port=$(cat "$work/receiver.port")

json=(-s -H 'content-type: application/json')
curl "${json[@]}" "localhost:$port/addClient" \
  -d "{\"ip\":\"127.0.0.1\",\"port\":\"$receiver_port\",\"method\":\"http\",\"endpoint\":\"/ok\"}" >/dev/null
curl "${json[@]}" "localhost:$port/addClient" \
  -d '{"ip":"127.0.0.1","port":"1","method":"http","endpoint":"/refused"}' >/dev/null
for _ in 1 2 3; do
  curl "${json[@]}" "localhost:$port/notify" -d '{"title":"t","body":"b"}' >/dev/null
done
curl -s "localhost:$port/health" >/dev/null
curl -s "localhost:$port/nowhere" >/dev/null

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: notification-relay
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
started+=($!)

api="http://127.0.0.1:$prometheus_port/api/v1/query"
query() { curl -s --get "$api" --data-urlencode "query=$1"; }
for _ in $(seq 150); do
  [[ "$(query 'up{job="notification-relay"}' 2>/dev/null | jq -r '.data.result[0].value[1]' 2>/dev/null)" == 1 ]] && break
  sleep 0.2
done

echo "Each query: curl -s --get $api --data-urlencode 'query=<query>'"
echo "(results shown as {metric, value}; the labels instance and job left out after the first)"
echo "query=up"
query 'up{job="notification-relay"}' | jq -c '.data.result[] | {metric, value: .value[1]}'
for q in notification_relay_registry_receivers notification_relay_http_requests_total \
  notification_relay_notifications_received_total notification_relay_deliveries_total \
  notification_relay_delivery_duration_seconds_count \
  'histogram_quantile(0.5, notification_relay_delivery_duration_seconds_bucket)' \
  notification_relay_deliveries_in_flight notification_relay_abandoned_deliveries_running; do
  echo "query=$q"
  query "$q" | jq -c '.data.result[] | {metric: (.metric | del(.instance, .job)), value: .value[1]}'
done
