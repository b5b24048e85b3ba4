#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when they are missing.
# Usage: scripts/install-deps.sh [GROUP]...   (default: build test)
#        GROUP: build test metrics shared bench fuzz robust package api npm browser
# Only versioned Boost 1.81 packages: the unversioned ones pull Boost 1.74 and conflict. The npm
# group is for a machine without npm (Node.js 20 with its npm comes with this machine's image).
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libhiredis-dev"
  [test]="libgtest-dev libgmock-dev clang-format nginx-light tinyproxy openssl ca-certificates"
  [metrics]="prometheus"
  [shared]="redis-server redis-sentinel haproxy faketime libfaketime"
  [bench]="libbenchmark-dev wrk nginx-light apprise valgrind"
  [fuzz]="clang-14 libclang-rt-14-dev libfuzzer-14-dev"
  [robust]="slowhttptest wrk curl"
  [package]="lintian systemd dpkg-dev file man-db debhelper python3 systemd-container debootstrap bash-completion"
  [api]="python3 python3-yaml python3-jsonschema"
  [npm]="npm"
  [browser]="chromium fonts-liberation"
)

wanted=()
for group in "${@:-build test}"; do
  for g in $group; do
    [[ -n "${groups[$g]+x}" ]] || { echo "unknown package group: $g" >&2; exit 2; }
    wanted+=(${groups[$g]})
  done
done

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Package installs may start system services; the tests start their own instances.
for svc in nginx tinyproxy prometheus redis-server redis-sentinel haproxy; do
  if [[ " ${missing[*]} " == *" ${svc}"* ]] && command -v service >/dev/null; then
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  fi
done
