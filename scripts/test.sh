#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# after checking the formatting (the release tree and the fuzz targets build while the tests run);
# then the API description's lint and its page checked offline in
# headless Chromium, the Debian package and its checks, a short pass of every fuzz target and the
# benchmark table in its quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test api metrics shared package

files=$(git ls-files '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: the files above need formatting (clang-format -i)" >&2
  exit 1
fi

cmake --preset debug >/dev/null
cmake --build --preset debug

# The tests spend most of their time waiting on sockets and timers (about a third of two cores
# busy), so the release tree (the package and the benchmark programs) and the fuzz targets build
# beside them, at the lowest priority: the tests keep the cores they ask for, and the steps after
# them find their builds done.
nice -n 19 bash -c 'cmake --preset bench >/dev/null && cmake --build --preset bench &&
                    bash fuzz/run.sh --build-only' >build/background-builds.log 2>&1 &
background_builds=$!
# The package's container test boots a Debian root that debootstrap makes once (about 2.5
# minutes, mostly downloading and unpacking): it is made beside the tests too (the container test
# waits for it). The list is the package's Depends as this machine's build gives them; should the
# package's differ, the container test makes the right root itself and this one is only unused.
root_deps="libc6,libcurl4,libgcc-s1,libhiredis0.14,libssl3,libstdc++6"
pkg-config --exists hiredis || root_deps=${root_deps/,libhiredis0.14/}
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
$SUDO nice -n 19 bash tests/packaging/systemd_container.sh --prepare "$root_deps" \
  >build/systemd-container-prepare.log 2>&1 &
tests_status=0
ctest --preset debug || tests_status=$?
builds_status=0
wait "$background_builds" || builds_status=$?
if ((builds_status)); then
  tail -n 50 build/background-builds.log >&2
  echo "the release tree or the fuzz targets did not build (build/background-builds.log)" >&2
fi
((tests_status == 0 && builds_status == 0)) || exit 1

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
