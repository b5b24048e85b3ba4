#!/usr/bin/env bash
# Installs the package in a booted Debian 12 container (systemd-nspawn, systemd as PID 1) and
# checks what an operator sees:
#   - a first install leaves the relay stopped and disabled; enable --now starts it;
#   - an upgrade restarts a running relay and keeps it enabled; a disabled, stopped relay stays so;
#   - the unit restarts after a death by SIGHUP, SIGPIPE or SIGKILL, not after a clean SIGTERM
#     (checked with a stand-in process in a drop-in, since the relay itself catches SIGHUP);
#   - the relay itself goes on after SIGHUP, with a record; `journalctl -p err` shows its failure
#     reports and SEVERE records and none of its INFO lines;
#   - the receiver's user unit, enabled with `systemctl --user enable --now` by a user (root's own
#     user manager here) whose ~/.config/notification-receiver/env names the relay and options,
#     runs the receiver, which registers with the relay;
#   - a purge of an enabled, running relay stops it and leaves no enable link, no record of it,
#     no settings file and no unit.
#
# Usage: tests/packaging/systemd_container.sh DEB   (as root; scripts/package.sh runs it)
#        tests/packaging/systemd_container.sh --prepare DEPENDS   (only makes the root for a
#        package whose Depends are DEPENDS, e.g. "libc6,libcurl4": scripts/test.sh starts it
#        beside the build, before the package exists)
# The container's root, a minimal Debian 12 with systemd and the package's dependencies, is made
# once with debootstrap from Debian's archive and kept in build/systemd-container/; each run boots
# it with a throw-away overlay (--volatile=overlay) and no network (--private-network).
set -euo pipefail
prepare=0
if [[ ${1:-} == --prepare ]]; then
  prepare=1 deps=$2
else
  deb=$(realpath "$1")
fi
cd "$(dirname "$0")/../.."
[[ $(id -u) -eq 0 ]] || { echo "systemd_container.sh: needs root (systemd-nspawn)" >&2; exit 2; }

# The root, one per set of dependencies.
((prepare)) || deps=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' |
  sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep . | sort -u | paste -sd, -)
cache="$PWD/build/systemd-container"
image="$cache/bookworm-$(echo "$deps" | sha256sum | cut -c1-12)"
mkdir -p "$cache"
(
  flock 9
  if [[ ! -d $image ]]; then
    echo "== debootstrap bookworm (systemd, $deps) into $image"
    rm -rf "$image.tmp"
    if ! debootstrap --variant=minbase --include="systemd,systemd-sysv,dbus,$deps" bookworm \
      "$image.tmp" >"$cache/debootstrap.log" 2>&1; then
      tail -20 "$cache/debootstrap.log" >&2
      exit 1
    fi
    mv "$image.tmp" "$image"
  fi
) 9>"$cache/.lock"
((prepare)) && exit 0

# The package twice: as built, and the same with a higher version for the upgrade.
work=$(mktemp -d)
nspawn=
cleanup() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill "$nspawn"  # nspawn halts the container on SIGTERM
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$deb" "$work/v1.deb"
dpkg-deb -R "$deb" "$work/v2"
sed -i 's/^Version: .*/&+1/' "$work/v2/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/v2" "$work/v2.deb" >/dev/null
rm -rf "$work/v2"

echo "== boot $image"
systemd-nspawn --quiet --register=no --keep-unit --private-network --volatile=overlay \
  -D "$image" -M "relay-pkg-$$" --bind-ro="$work:/srv/debs" -b >"$work/console" 2>&1 &
nspawn=$!
leader=
for _ in $(seq 150); do
  for pid in $(ps -o pid= --ppid "$nspawn"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]] && leader=$pid
  done
  [[ -n $leader ]] && break
  sleep 0.2
done
[[ -n $leader ]] || { cat "$work/console" >&2; echo "the container did not boot" >&2; exit 1; }
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
booted=
for _ in $(seq 150); do
  booted=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $booted == running || $booted == degraded ]] && break
  sleep 0.2
done
[[ $booted == running || $booted == degraded ]] ||
  { cat "$work/console" >&2; echo "systemd in the container: ${booted:-no answer}" >&2; exit 1; }
echo "systemd in the container: $booted"

faults=0
check() {  # check WHAT GOT WANTED
  if [[ $2 == "$3" ]]; then
    echo "ok   $1: $2"
  else
    echo "FAIL $1: $2, wanted $3" >&2
    faults=$((faults + 1))
  fi
}
unit=notification-relay.service
prop() { inside systemctl show -P "$1" "$unit"; }
state() { echo "$(inside systemctl is-enabled "$unit" 2>/dev/null || true)/$(prop ActiveState)"; }
apt_get() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends "$@" \
    >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
}
# What a purge must remove: the enable link, deb-systemd-helper's records of it, the settings
# file and the unit.
left_behind() {
  local path found=()
  for path in /etc/systemd/system/multi-user.target.wants/$unit \
    /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$unit \
    /etc/default/notification-relay /lib/systemd/system/$unit; do
    if inside test -e "$path" -o -L "$path"; then found+=("$path"); fi
  done
  echo "${found[*]:-nothing}"
}

apt_get install /srv/debs/v1.deb
check "first install" "$(state)" disabled/inactive
inside systemctl enable --now "$unit" 2>/dev/null || true
check "enable --now" "$(state)" enabled/active
pid=$(prop MainPID)

apt_get install /srv/debs/v2.deb
check "upgrade of a running relay" "$(state)" enabled/active
[[ $(prop MainPID) != "$pid" ]] && restarted=yes || restarted=no
check "upgrade restarted it" "$restarted" yes

# Restarts, with a stand-in that dies of the signal it gets (the unit's Restart settings apply).
# Type=exec: the signal reaches sleep, not systemd's child before it runs sleep; IgnoreSIGPIPE=no
# undoes systemd's default, which would leave sleep deaf to SIGPIPE.
inside mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nType=exec\nIgnoreSIGPIPE=no\nExecStart=\nExecStart=/bin/sleep infinity\n' |
  inside tee "/etc/systemd/system/$unit.d/stand-in.conf" >/dev/null
inside systemctl daemon-reload
inside systemctl restart "$unit" || true
for row in "SIGHUP yes" "SIGPIPE yes" "SIGKILL yes" "SIGTERM no"; do
  read -r signal wanted <<<"$row"
  inside systemctl reset-failed "$unit"
  inside systemctl start "$unit" || true
  before=$(prop NRestarts)
  inside systemctl kill --kill-whom=main --signal="$signal" "$unit" || true
  got=no
  for _ in $(seq 25); do  # RestartSec=2s, then the start: up to 5 s
    sleep 0.2
    if [[ $(prop NRestarts) != "$before" && $(prop ActiveState) == active ]]; then
      got=yes
      break
    fi
  done
  check "restarted after a death by $signal" "$got" "$wanted"
done
inside rm -r "/etc/systemd/system/$unit.d"
inside systemctl daemon-reload
inside systemctl restart "$unit" || true
check "the relay again, after the stand-in" "$(state)" enabled/active

# The relay itself: SIGHUP leaves it running (same process, no restart) with a record; its failure
# reports and SEVERE records reach the journal at priority err, its INFO lines at info.
pid=$(prop MainPID)
restarts=$(prop NRestarts)
inside systemctl kill --kill-whom=main --signal=SIGHUP "$unit"
sleep 1
check "SIGHUP: still the same relay" "$(prop ActiveState)/$(prop MainPID)/$(prop NRestarts)" \
  "active/$pid/$restarts"
journal() { inside journalctl -q --no-pager -o cat -u "$unit" "$@"; }
check "SIGHUP: its record" "$(journal -p info | grep -c '^.* INFO .*Received SIGHUP: settings are read only at start')" 1
inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/9990 && printf "NOT A REQUEST\r\n\r\n" >&3 && cat <&3' \
  >/dev/null
inside mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nEnvironment=VRX_REGISTRY_URL=redis://127.0.0.1:1\n' |
  inside tee "/etc/systemd/system/$unit.d/absent-redis.conf" >/dev/null
inside systemctl daemon-reload
inside systemctl restart "$unit"  # returns once READY=1 came, after the 5 s wait for Redis
journal -p err >"$work/errors"
echo "journalctl -u $unit -p err -o cat:"
sed 's/^/    /' "$work/errors"
check "journal -p err: the failure report" "$(grep -c '^Error parsing request\.$' "$work/errors")" 1
check "journal -p err: the SEVERE record of the wait" \
  "$(grep -c ' SEVERE .*Registry: not connected to Redis after 5 s; listening anyway' "$work/errors")" 1
check "journal -p err: no INFO line" "$(grep -c ' INFO ' "$work/errors")" 0
check "journal: no priority prefix kept" "$(journal | grep -c '^<[0-9]>')" 0
inside rm -r "/etc/systemd/system/$unit.d"
inside systemctl daemon-reload
inside systemctl restart "$unit"

inside systemctl disable --now "$unit" 2>/dev/null || true
apt_get install --reinstall /srv/debs/v2.deb
check "upgrade of a disabled, stopped relay" "$(state)" disabled/inactive

inside systemctl enable --now "$unit" 2>/dev/null || true
check "enabled again" "$(state)" enabled/active

# The receiver as a user service, as the README shows it, with the relay above. The minimal root
# lacks libpam-systemd, which gives a user manager its PAM file and XDG_RUNTIME_DIR: root's gets
# both here.
printf 'account required pam_permit.so\nsession required pam_permit.so\n' |
  inside tee /etc/pam.d/systemd-user >/dev/null
inside mkdir -p /etc/systemd/system/user@0.service.d
printf '[Service]\nEnvironment=XDG_RUNTIME_DIR=/run/user/0\n' |
  inside tee /etc/systemd/system/user@0.service.d/runtime-dir.conf >/dev/null
inside systemctl daemon-reload
inside systemctl start user@0.service
user() { inside env XDG_RUNTIME_DIR=/run/user/0 systemctl --user "$@"; }
inside mkdir -p /root/.config/notification-receiver
printf 'NOTIFY_RELAY=http://127.0.0.1:9990\nNOTIFY_RECEIVER_OPTIONS=--listen 127.0.0.1:8181 --json\n' |
  inside tee /root/.config/notification-receiver/env >/dev/null
user enable --now notification-receiver 2>/dev/null || true
check "user unit: enable --now" \
  "$(user is-enabled notification-receiver 2>/dev/null || true)/$(user show -P ActiveState notification-receiver)" \
  enabled/active
registered=no
for _ in $(seq 50); do
  if inside journalctl -q --no-pager -o cat --user-unit notification-receiver |
    grep -q 'Registered with http://127.0.0.1:9990 as http://127.0.0.1:8181/notify'; then
    registered=yes
    break
  fi
  sleep 0.2
done
check "user unit: the receiver registered with the env file's relay" "$registered" yes
user disable --now notification-receiver 2>/dev/null || true
apt_get purge notification-relay
check "purge: the service" "$(prop LoadState)/$(prop ActiveState)" not-found/inactive
check "purge: left behind" "$(left_behind)" nothing

if ((faults > 0)); then
  echo "$faults check(s) failed; the unit's journal:" >&2
  inside journalctl -q --no-pager -u "$unit" | tail -40 >&2
  exit 1
fi
echo "package in a systemd container: every check passed"
