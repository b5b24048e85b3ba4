#!/usr/bin/env bash
# Builds build/api/api.html: docs/openapi.yaml as one self-contained page. Redoc's script comes
# inline from the Redocly CLI that tools/openapi/package-lock.json pins (npm ci checks each
# download against the lock's integrity hash), so the page opens without a network and loads
# nothing from another host (its content security policy, tools/openapi/api-page.hbs, refuses
# that too).
# Usage: scripts/api-page.sh [--check]
#   --check  then opens the page in headless Chromium (Debian's package, group browser of
#            scripts/install-deps.sh) with every other host shut off, and checks what it renders
#            (tests/api_page/api_page_test.mjs); the screenshot lands in build/api/api.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: scripts/api-page.sh [--check]" >&2; exit 64 ;;
esac

cd "$root/tools/openapi"
command -v npm >/dev/null || bash "$root/scripts/install-deps.sh" npm
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
# npm ci unless every package of the lock is installed at its pinned version.
node -e '
  for (const [path, entry] of Object.entries(require("./package-lock.json").packages))
    if (path && require(`./${path}/package.json`).version !== entry.version) process.exit(1);
' 2>/dev/null || npm ci --no-audit --no-fund --loglevel=error

page="$root/build/api/api.html"
mkdir -p "$(dirname "$page")"
log=$(node_modules/.bin/redocly build-docs ../../docs/openapi.yaml --inlineBundle \
  --template api-page.hbs --output "$page" 2>&1) || { echo "$log" >&2; exit 1; }

# The bundle shows Redocly's logo beside "API docs by" from Redocly's own server: the page gets
# the name as an inline picture instead (the link to Redocly stays; following a link is no load).
node - "$page" <<'EOF'
const fs = require("fs");
const file = process.argv[2];
const word = (text, width) =>
  "data:image/svg+xml," + encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="16" viewBox="0 0 ${width} 16">` +
    `<text x="0" y="12.5" font-family="sans-serif" font-size="12" fill="#0044d4">${text}</text></svg>`);
const logos = {
  "https://cdn.redoc.ly/redoc/logo-mini-full.svg": word("Redocly", 48),
  "https://cdn.redoc.ly/redoc/logo-mini.svg": word("R", 10),
};
let html = fs.readFileSync(file, "utf8");
for (const [address, picture] of Object.entries(logos)) {
  if (!html.includes(address)) {
    console.error(`${file}: the bundle no longer holds ${address}: drop its rewrite from scripts/api-page.sh`);
    process.exit(1);
  }
  html = html.split(address).join(picture);
}
fs.writeFileSync(file, html);
EOF
echo "API page: build/api/api.html ($(($(stat -c %s "$page") / 1024)) KiB)"

if $check; then
  bash "$root/scripts/install-deps.sh" browser
  node "$root/tests/api_page/api_page_test.mjs" "$page" "$root/build/api/api.png"
fi
