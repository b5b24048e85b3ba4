#!/usr/bin/env bash
# Checks a signed delivery with the Standard Webhooks reference library, independently of the
# relay's own code: the npm package standardwebhooks at the version that
# tools/webhooks/package-lock.json pins (npm ci checks each download against the lock's integrity
# hash), installed in tools/webhooks on first use; then tests/e2e/verify_signature.mjs.
# Usage: scripts/webhook-verifier.sh DELIVERY.json   (the file's form: tests/e2e/verify_signature.mjs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/tools/webhooks"
command -v npm >/dev/null || bash "$root/scripts/install-deps.sh" npm >&2
# npm ci unless every package of the lock is installed at its pinned version.
node -e '
  for (const [path, entry] of Object.entries(require("./package-lock.json").packages))
    if (path && require(`./${path}/package.json`).version !== entry.version) process.exit(1);
' 2>/dev/null || npm ci --no-audit --no-fund --loglevel=error >&2
exec node "$root/tests/e2e/verify_signature.mjs" "$@"
