#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# after checking the formatting; then the API description's lint and its page checked offline in
# headless Chromium, the Debian package and its checks, a short pass of every fuzz target and the
# benchmark table in its quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test api metrics shared package

# The package's container test boots a Debian root that debootstrap makes once (about 2.5
# minutes, mostly downloading and unpacking): it is made now, beside the build, which keeps both
# cores busy. The list is the package's Depends as this machine's build gives them; should the
# package's differ, the container test makes the right root itself and this one is only unused.
mkdir -p build
root_deps="libc6,libcurl4,libgcc-s1,libhiredis0.14,libstdc++6"
pkg-config --exists hiredis || root_deps=${root_deps/,libhiredis0.14/}
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
$SUDO nice bash tests/packaging/systemd_container.sh --prepare "$root_deps" \
  >build/systemd-container-prepare.log 2>&1 &

files=$(git ls-files '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: the files above need formatting (clang-format -i)" >&2
  exit 1
fi

cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

# The API description's lint; its page (build/api/api.html) opened in headless Chromium with
# every other host shut off (about 15 s, 45 s more where Chromium is not installed yet); then the
# Debian package: lintian, the unit's checks and its exposure score (docs/operations.md).
bash scripts/lint-openapi.sh
bash scripts/api-page.sh --check
bash scripts/package.sh

# Each fuzz target for 20 seconds (clang 14, AddressSanitizer and UndefinedBehaviorSanitizer); a
# finding fails the run. See docs/robustness.md for the long runs.
bash fuzz/run.sh 20

# The benchmark instrument in its quick mode: prints the table, fails only when the instrument
# itself breaks (a missed goal does not fail the run).
bash bench/run.sh --quick

# The health flood in its quick mode: fails when a health answer is wrong, not on a missed goal.
bash bench/health_flood.sh --quick
