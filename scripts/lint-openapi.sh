#!/usr/bin/env bash
# Lints docs/openapi.yaml with Redocly's CLI, at the version that tools/openapi/package-lock.json
# pins (npm ci checks each download against the lock's integrity hash). Findings that the
# document means are listed in tools/openapi/.redocly.lint-ignore.yaml.
set -euo pipefail
cd "$(dirname "$0")/../tools/openapi"
command -v npm >/dev/null || bash ../../scripts/install-deps.sh npm

export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
pinned=$(node -p 'require("./package-lock.json").packages["node_modules/@redocly/cli"].version')
if [[ "$(node_modules/.bin/redocly --version 2>/dev/null | tail -n 1)" != "$pinned" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# A warning fails the lint too.
report=$(node_modules/.bin/redocly lint --config redocly.yaml --format stylish ../../docs/openapi.yaml 2>&1) ||
  { echo "$report" >&2; exit 1; }
echo "$report" | grep -v '[║╔╚]'
if grep -qE '(You have|and) [0-9]+ warning' <<<"$report"; then
  echo "docs/openapi.yaml: the linter has warnings" >&2
  exit 1
fi
