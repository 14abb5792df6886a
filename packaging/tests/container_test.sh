#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Vetrin packages under a real systemd, as an administrator runs them for months: a Debian 12
# root (made once by debootstrap and kept in PELMO_CONTAINER_CACHE, by default
# /var/cache/pelmo-container) is copied and booted with systemd-nspawn; libvetrin1 and vetrin are
# installed there with apt-get, the key is given, and the timer is made to fire every few seconds.
# The container shares the machine's network, so the service reaches the local list stand-in on
# 127.0.0.1. What it shows:
#   - the timer fires and the service updates the shared lists as the user vetrin;
#   - a list service that accepts and then stalls: the tool's own deadline ends the run as a
#     failed unit with its reason at warning priority in the journal; without the tool's deadline,
#     TimeoutStartSec ends it; either way the timer runs the service again;
#   - a service that refuses the key fails the unit, the reason a warning in the journal;
#   - the next tick after the service recovers brings the lists up to date;
#   - a deleted /var/lib/vetrin comes back owned by vetrin;
#   - purging leaves nothing, the timer's stamp included.
# usage: container_test.sh SOURCE_DIR DEBS_DIR   (DEBS_DIR holds the built .deb files)
set -euo pipefail
source="$(cd "$1" && pwd)"
debs="$(cd "$2" && pwd)"
source "$source/packaging/tests/lib.sh"
[[ $(id -u) -eq 0 ]] || fail "run as root: it boots a container"
command -v systemd-nspawn > /dev/null || fail "systemd-nspawn is missing (scripts/install-deps)"
command -v debootstrap > /dev/null || fail "debootstrap is missing (scripts/install-deps)"

cache="${PELMO_CONTAINER_CACHE:-/var/cache/pelmo-container}"
work="$(mktemp -d)"
chmod 755 "$work"
SOURCE_DIR="$source" DEMO_DIR="$work"
source "$source/scripts/lib.sh"
nspawn_pid=""
cleanup() {
  _stop_standins
  if [[ -n "$nspawn_pid" ]] && kill -0 "$nspawn_pid" 2> /dev/null; then
    kill -TERM "$nspawn_pid" 2> /dev/null || true  # systemd-nspawn powers the container off
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The machine's own Debian mirror, as apt is set up here.
debian_mirror() {
  local uri
  uri="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2> /dev/null | head -n 1)"
  [[ -n "$uri" ]] ||
    uri="$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2> /dev/null)"
  [[ -n "$uri" ]] || fail "no Debian mirror in /etc/apt/sources.list*"
  echo "$uri"
}

echo "== the Debian 12 root (cached in $cache)"
mkdir -p "$cache/archives/partial"
if [[ ! -f "$cache/bookworm/etc/debian_version" ]]; then
  rm -rf "$cache/bookworm.new"
  SECONDS=0
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,adduser,ca-certificates \
    bookworm "$cache/bookworm.new" "$(debian_mirror)" > "$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; fail debootstrap; }
  rm -rf "$cache/bookworm"
  mv "$cache/bookworm.new" "$cache/bookworm"
  echo "made in $SECONDS s"
fi
root="$work/root"
cp -a "$cache/bookworm" "$root"
echo pelmo-test > "$root/etc/hostname"
mkdir -p "$root/root/debs"
cp "$debs"/libvetrin1_*.deb "$debs"/vetrin_*.deb "$root/root/debs/"

echo "== boot"
# The console goes to a file; --keep-unit and --register=no: no machined is needed on the host.
systemd-nspawn --quiet --keep-unit --register=no --boot --directory="$root" \
  --machine=pelmo-test-$$ --bind="$cache/archives:/var/cache/apt/archives" \
  --console=passive > "$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's init: the child of systemd-nspawn that runs systemd (nspawn's own short-lived
# helper child comes first, so the pick is made again until it is systemd).
container_init() {
  local pid
  for pid in $(ps -o pid= --ppid "$nspawn_pid" 2> /dev/null || true); do
    [[ "$(cat "/proc/$pid/comm" 2> /dev/null)" == systemd ]] && { echo "$pid"; return 0; }
  done
  return 0
}
leader=""
for _ in $(seq 300); do
  leader="$(container_init)"
  [[ -n "$leader" ]] && break
  if ! kill -0 "$nspawn_pid" 2> /dev/null; then
    # A machine that cannot boot a container at all (no namespaces for it) says so and skips.
    tail -n 20 "$work/console.log"
    echo "skipped: systemd-nspawn could not boot a container here"
    exit 0
  fi
  sleep 0.1
done
[[ -n "$leader" ]] || fail "the container's init did not start"
inside() {  # inside COMMAND...: runs COMMAND in the booted container, as its root
  nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=""
for _ in $(seq 120); do
  kill -0 "$leader" 2> /dev/null || leader="$(container_init)"
  state="$(inside systemctl is-system-running 2> /dev/null || true)"
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.5
done
[[ "$state" == running || "$state" == degraded ]] ||
  { tail -n 30 "$work/console.log"; fail "the container did not finish booting: $state"; }
echo "booted: $state"

echo "== apt-get install libvetrin1 vetrin"
inside sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends /root/debs/*.deb' > "$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log"; fail "apt-get install in the container"; }
expect_equal "the timer" enabled "$(inside systemctl is-enabled vetrin-update.timer)"
expect_equal "the timer" active "$(inside systemctl is-active vetrin-update.timer)"

echo "== the key, a local list service, a timer that fires every few seconds"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
printf '%s\n' "$key" > "$work/service-apikey"
write_lists() {  # write_lists VERSION: both lists at 1.VERSION
  local v="$1" adds=""
  for ((i = 1; i <= v; i++)); do adds+="{\"version\": $i, \"add\": [\"$(printf '%032x' "$i")\"]},"; done
  printf '{"goog-black-hash": [%s], "goog-malware-hash": [%s]}\n' "${adds%,}" "${adds%,}" \
    > "$work/lists.json.new"
  mv "$work/lists.json.new" "$work/lists.json"
}
write_lists 1
start_standin lists list_service.py --lists "$work/lists.json" --apikey-file "$work/service-apikey"
good_host="127.0.0.1:$STANDIN_PORT"
start_standin stalled list_service.py --lists "$work/lists.json" --apikey-file "$work/service-apikey" \
  --slow 1:3600
stalled_host="127.0.0.1:$STANDIN_PORT"
inside sh -c "install -m 0640 -o root -g vetrin /dev/null /etc/vetrin/apikey && echo $key > /etc/vetrin/apikey"

# service_settings HOST TOOL_TIMEOUT START_TIMEOUT: what the administrator's drop-in says.
service_settings() {
  inside mkdir -p /etc/systemd/system/vetrin-update.service.d
  printf '[Service]\nEnvironment=VETRIN_SERVICE_HOST=%s\nEnvironment=VETRIN_UPDATE_TIMEOUT=%s\nTimeoutStartSec=%s\n' \
    "$1" "$2" "$3" > "$root/etc/systemd/system/vetrin-update.service.d/test.conf"
  inside systemctl daemon-reload
}
service_settings "$good_host" 300 15min
mkdir -p "$root/etc/systemd/system/vetrin-update.timer.d"
printf '[Timer]\nOnCalendar=\nOnBootSec=\nOnActiveSec=1s\nOnUnitInactiveSec=4s\nRandomizedDelaySec=0\nAccuracySec=1s\n' \
  > "$root/etc/systemd/system/vetrin-update.timer.d/test.conf"
inside systemctl daemon-reload
inside systemctl restart vetrin-update.timer

# wait_for_run RESULT: waits for the next finished run of the service (its InvocationID changes
# and it is no longer activating) and checks its result.
last_invocation=""
wait_for_run() {
  local want="$1" id active result
  for _ in $(seq 240); do
    id="$(inside systemctl show -P InvocationID vetrin-update.service)"
    active="$(inside systemctl show -P ActiveState vetrin-update.service)"
    if [[ -n "$id" && "$id" != "$last_invocation" && "$active" != activating ]]; then
      last_invocation="$id"
      result="$(inside systemctl show -P Result vetrin-update.service)"
      expect_equal "the run's result" "$want" "$result"
      return 0
    fi
    sleep 0.5
  done
  fail "no run of vetrin-update.service ended in two minutes (state $active)"
}
timer_waits() {  # the timer has a next run planned
  local next
  next="$(inside systemctl show -P NextElapseUSecMonotonic vetrin-update.timer)"
  [[ -n "$next" && "$next" != 0 && "$next" != infinity ]] ||
    fail "the timer plans no next run: $(inside systemctl status vetrin-update.timer --no-pager)"
}

echo "== the timer fires; the service updates the shared lists as vetrin"
wait_for_run success
for list in black malware; do
  expect_equal "/var/lib/vetrin/$list.dat" vetrin "$(inside stat -c %U "/var/lib/vetrin/$list.dat")"
done
[[ -f "$root/var/lib/systemd/timers/stamp-vetrin-update.timer" ]] || fail "the timer left no stamp"

echo "== a stalled list service: the tool's deadline ends the run"
service_settings "$stalled_host" 3 15min
SECONDS=0
wait_for_run exit-code
echo "ended after about $SECONDS s"
inside journalctl -q -o cat -p warning -u vetrin-update.service > "$work/warnings.log"
grep -q 'not brought up to date' "$work/warnings.log" ||
  fail "no warning gave the reason: $(cat "$work/warnings.log")"
timer_waits

echo "== without the tool's deadline, TimeoutStartSec ends the run"
service_settings "$stalled_host" "" 5s
wait_for_run timeout
timer_waits

echo "== a service that refuses the key: a failed unit with the reason as a warning"
inside sh -c 'echo not-the-key > /etc/vetrin/apikey'
service_settings "$good_host" 300 15min
wait_for_run exit-code
inside journalctl -q -o cat -p warning -u vetrin-update.service > "$work/warnings.log"
grep -q 'HTTP status 403' "$work/warnings.log" || fail "no warning named the refusal: $(tail -n 5 "$work/warnings.log")"
timer_waits

echo "== the service recovers: the next tick brings the lists up to date"
write_lists 2
inside sh -c "echo $key > /etc/vetrin/apikey"
wait_for_run success
inside journalctl -q -o cat -u vetrin-update.service > "$work/journal.log"
grep -q 'goog-black-hash.*version 1\.2' "$work/journal.log" ||
  fail "the recovered run did not reach 1.2: $(tail -n 5 "$work/journal.log")"

echo "== a deleted data folder comes back owned by vetrin"
rm -rf "$root/var/lib/vetrin"
wait_for_run success
expect_equal "/var/lib/vetrin" "vetrin 755" "$(inside stat -c '%U %a' /var/lib/vetrin)"
[[ -f "$root/var/lib/vetrin/black.dat" ]] || fail "the lists were not made again"

echo "== purge"
inside systemctl stop vetrin-update.timer
rm -rf "$root/etc/systemd/system/vetrin-update.service.d" "$root/etc/systemd/system/vetrin-update.timer.d"
inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libvetrin1 vetrin' \
  > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail purge; }
left="$(cd "$root" && find usr etc var -xdev \( -iname '*vetrin*' \) -not -path 'var/cache/apt/*' \
  -not -path 'var/lib/dpkg/*' -not -path 'var/log/*' -not -path 'var/lib/apt/*' 2> /dev/null || true)"
[[ -z "$left" ]] || fail "left after purging: $left"
echo "container test passed"
