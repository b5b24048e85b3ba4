#!/usr/bin/env bash
# Builds the release binary and the Debian package (build/package/notification-relay_*.deb), then
# checks them: lintian (no error), the unit as the package installs it (systemd-analyze verify,
# not one message), its sandbox (systemd-analyze security --offline, exposure 2.0 or lower), the
# receiver's user unit (the same verify, in user mode), the bash completions (each loads and
# completes its program's flags, tests/packaging/completions.sh), the maintainer scripts against
# debhelper's (tests/packaging/maintainer_scripts.py), and the package installed, enabled,
# upgraded and purged under a running systemd in a container (tests/packaging/systemd_container.sh,
# as root).
# The figures it prints are the ones docs/operations.md quotes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build package

cmake --preset release >/dev/null
cmake --build --preset release
# The API page that the package ships (build/api/api.html, self-contained: it opens offline).
bash scripts/api-page.sh
out="$PWD/build/package"
rm -rf "$out"
(cd build/release && cpack -G DEB -B "$out")
debs=("$out"/notification-relay_*.deb)
deb=${debs[0]}
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Section Priority
dpkg-deb --contents "$deb" | awk '{print $1, $6}'

echo "== lintian"
lintian --display-info --pedantic --fail-on error "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb --extract "$deb" "$root"
if [[ ! -s "$root/usr/share/doc/notification-relay/api.html" ]]; then
  echo "the package lacks the API page" >&2
  exit 1
fi
if ! file "$root/usr/sbin/notification-relay" | grep -q ', stripped'; then
  echo "the packaged binary is not stripped" >&2
  exit 1
fi

# No systemd runs here: the unit is checked inside the unpacked package, with systemd's own units
# beside it for the targets it names, and the manual page that its Documentation= names.
echo "== systemd-analyze verify"
unit=/lib/systemd/system/notification-relay.service
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
if ! verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$unit" 2>&1) ||
  [[ -n "$verify" ]]; then
  echo "${verify:-systemd-analyze verify failed}" >&2
  exit 1
fi
echo "no findings"

# The receiver's user unit: no user manager runs here either, so verify gets a runtime directory of
# its own and a copy of the unit whose program is the unpacked one.
echo "== systemd-analyze --user verify (the receiver's user unit)"
user_unit="$root/usr/lib/systemd/user/notification-receiver.service"
runtime=$(mktemp -d)
trap 'rm -rf "$root" "$runtime"' EXIT
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$user_unit" >"$runtime/notification-receiver.service"
if ! verify=$(XDG_RUNTIME_DIR="$runtime" MANPATH="$root/usr/share/man" \
  systemd-analyze --user verify "$runtime/notification-receiver.service" 2>&1) ||
  [[ -n "$verify" ]]; then
  echo "${verify:-systemd-analyze --user verify failed}" >&2
  exit 1
fi
echo "no findings"

echo "== bash completions"
bash tests/packaging/completions.sh "$root/usr/share/bash-completion/completions"

echo "== systemd-analyze security --offline=true"
security=$(systemd-analyze security --offline=true "$root$unit" 2>&1)
echo "$security" | grep -E '^✗|Overall exposure'
exposure=$(echo "$security" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [[ -z "$exposure" ]] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  echo "exposure ${exposure:-unknown} is above 2.0" >&2
  exit 1
fi

echo "== maintainer scripts"
dpkg-deb --control "$deb" "$root/DEBIAN"
python3 tests/packaging/maintainer_scripts.py "$root/DEBIAN" "$root$unit"

echo "== the package under systemd, in a container"
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
$SUDO bash tests/packaging/systemd_container.sh "$deb"
