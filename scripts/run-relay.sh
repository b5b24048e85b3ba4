#!/usr/bin/env bash
# Builds the release binaries (the relay, the receiver, the send command and the token command)
# and runs the relay (port 9990 unless VRX_MESSAGE_PROXY_LISTEN_PORT says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target notification-relay notification-receiver notification-send \
  notification-token
exec ./build/release/bin/notification-relay
