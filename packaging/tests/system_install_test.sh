#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The system-wide installation, end to end, as root on a Debian machine: builds the Debian
# packages from a copy of the tree (dpkg-buildpackage, its tests left out unless asked for),
# checks them with lintian and dpkg-deb, installs them with apt-get, runs the update service's
# command as its system user against the local list service, shows a normal user's `vetrin check`
# answering from the shared lists and PelmoUpdate stepping aside in the package-managed folder,
# verifies the units with systemd-analyze, then removes and purges the packages and shows that
# nothing is left.
# With --twice it builds a second copy of the tree in another folder and compares the packages
# byte for byte. With --with-tests the Debian build runs the whole test suite as a distribution's
# build does by default (DEB_BUILD_OPTIONS without nocheck): the test programs are built too and
# the suite runs for about two minutes, some eight minutes of building in all on two cores.
# With --keep-debs DIR the built packages are copied to DIR (for the booted-container test).
# usage: system_install_test.sh SOURCE_DIR [--twice] [--with-tests] [--keep-debs DIR]
set -euo pipefail
source="$(cd "$1" && pwd)"
shift
source "$source/packaging/tests/lib.sh"
twice="" build_options="nocheck parallel=2" keep_debs=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --twice) twice=yes ;;
    --with-tests) build_options="parallel=2" ;;
    --keep-debs) keep_debs="$2"; shift ;;
    *) fail "unknown option $1 (usage: system_install_test.sh SOURCE_DIR [--twice] [--with-tests] [--keep-debs DIR])" ;;
  esac
  shift
done
[[ $(id -u) -eq 0 ]] || fail "run as root: it installs packages"
packages=(libvetrin1 libvetrin-dev vetrin pelmo-companions pelmo-package)
installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' "$@" 2> /dev/null | grep -v '^un'; }
! installed "${packages[@]}" > /dev/null || fail "some of ${packages[*]} are installed already"
[[ ! -e /var/lib/vetrin ]] || fail "/var/lib/vetrin is left from an earlier installation"
work="$(mktemp -d)"
chmod 755 "$work"
SOURCE_DIR="$source" DEMO_DIR="$work"
source "$source/scripts/lib.sh"
cleanup() {
  _stop_standins
  # A failed run leaves nothing installed behind for the next user of this machine.
  if installed "${packages[@]}" > /dev/null; then
    dpkg --purge "${packages[@]}" > /dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
version="$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source/debian/changelog")"
expect_equal "the Debian version (debian/changelog)" \
  "$(sed -n 's/^project(PelmoCompanions VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" "$version"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

build_packages() {  # build_packages FOLDER: the packages of a copy of the tree, in FOLDER
  mkdir -p "$1/pelmo-companions"
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$1/pelmo-companions"
  (cd "$1/pelmo-companions" &&
     DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage -us -uc -b > "$1/build.log" 2>&1) ||
    { tail -n 40 "$1/build.log"; fail "dpkg-buildpackage failed"; }
}
echo "== dpkg-buildpackage (DEB_BUILD_OPTIONS=\"$build_options\")"
SECONDS=0
build_packages "$work/a"
echo "built in $SECONDS s"
# The build's tests name their own data folders: the shared one is not made before installing.
[[ ! -e /var/lib/vetrin ]] || fail "the build made /var/lib/vetrin"
debs="$work/a"
deb() { echo "$debs/${1}_${version}_$arch.deb"; }
for package in "${packages[@]}" libvetrin1-dbgsym vetrin-dbgsym pelmo-companions-dbgsym \
    pelmo-package-dbgsym; do
  [[ -f "$(deb "$package")" ]] || fail "no package $package: $(ls "$debs")"
done

if [[ -n "$keep_debs" ]]; then
  mkdir -p "$keep_debs"
  cp "$debs"/*.deb "$keep_debs/"
fi

if [[ -n "$twice" ]]; then
  echo "== the same tree built again in another folder"
  build_packages "$work/b"
  for file in "$debs"/*.deb; do
    cmp -s "$file" "$work/b/$(basename "$file")" || fail "$(basename "$file") differs between two builds"
  done
fi

echo "== lintian"
lintian --fail-on error,warning "$debs/pelmo-companions_${version}_$arch.changes" ||
  fail "lintian"

echo "== what the packages hold"
listing() { dpkg-deb -c "$(deb "$1")" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +\./, ""); print }'; }
expect_equal "libvetrin-dev Depends" "libvetrin1 (= $version)" "$(dpkg-deb -f "$(deb libvetrin-dev)" Depends)"
grep -qxF "/usr/lib/$multiarch/libvetrin.so.1 -> libvetrin.so.$version" <<< "$(listing libvetrin1)" ||
  fail "libvetrin1: $(listing libvetrin1)"
mkdir "$work/dev"
dpkg-deb -x "$(deb libvetrin-dev)" "$work/dev"
pc="$work/dev/usr/lib/$multiarch/pkgconfig/vetrin.pc"
expect_equal "vetrin.pc Libs" 'Libs: -L${libdir} -lvetrin' "$(grep '^Libs:' "$pc")"
[[ -f "$work/dev/usr/lib/$multiarch/cmake/Vetrin/VetrinConfig.cmake" ]] || fail "no CMake package"
mkdir "$work/bin"
for package in libvetrin1 vetrin pelmo-companions pelmo-package; do
  dpkg-deb -x "$(deb "$package")" "$work/bin"
done
check_hardened "$work/bin/usr/lib/pelmo/PelmoUpdate" "$work/bin/usr/lib/pelmo/PelmoStatistic" \
  "$work/bin/usr/libexec/vetrin/vetrin" "$work/bin/usr/bin/pelmo-package" \
  "$work/bin/usr/bin/vetrin-lists" \
  "$work/bin/usr/lib/$multiarch/libvetrin.so.$version"

echo "== apt-get install"
(cd "$debs" && apt-get install -y -qq --no-install-recommends \
   $(for package in "${packages[@]}"; do echo "./$(basename "$(deb "$package")")"; done)) \
   > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
[[ "$(getent passwd vetrin | cut -d: -f3)" -lt 1000 ]] || fail "vetrin is not a system user"
expect_equal "/var/lib/vetrin" "vetrin:vetrin 755" "$(stat -c '%U:%G %a' /var/lib/vetrin)"
expect_equal "/etc/vetrin" "root:vetrin 750" "$(stat -c '%U:%G %a' /etc/vetrin)"
expect_equal "the browser folder's gsb" /var/lib/vetrin "$(readlink /usr/lib/pelmo/gsb)"
[[ -f /usr/lib/pelmo/Resource/package-managed ]] || fail "the browser's folder is not marked package-managed"

echo "== systemd-analyze verify"
units=(/lib/systemd/system/vetrin-update.service /lib/systemd/system/vetrin-update.timer)
systemd-analyze verify "${units[@]}" 2>&1 | tee "$work/verify.log"
[[ ! -s "$work/verify.log" ]] || fail "systemd-analyze verify complained"
# It read the units' Documentation= page with man, which may have cached a formatted copy.
rm -f /var/cache/man/cat1/vetrin.1*

echo "== the administrator gives the key; the service's command runs as vetrin"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
install -m 0640 -o root -g vetrin /dev/null /etc/vetrin/apikey
printf '%s\n' "$key" > /etc/vetrin/apikey
! as_user cat /etc/vetrin/apikey 2> /dev/null || fail "a normal user can read the key"
printf '%s\n' "$key" > "$work/service-apikey"
hash_of() { /usr/bin/vetrin hashes "$1" | head -n 1 | cut -f 1; }
printf '{"goog-black-hash": [{"version": 1, "add": ["%s"]}], "goog-malware-hash": [{"version": 2, "add": ["%s"]}]}\n' \
  "$(hash_of http://phish.example/)" "$(hash_of http://drive-by.example/)" > "$work/lists.json"
start_standin lists list_service.py --lists "$work/lists.json" --apikey-file "$work/service-apikey"
service_host="127.0.0.1:$STANDIN_PORT"
# What systemd would do: the key as a credential only the service's user can read (%d), the
# unit's environment, its user and group, no other groups, no privileges to gain.
credentials="$work/credentials"
install -d -m 0500 -o vetrin -g vetrin "$credentials"
install -m 0400 -o vetrin -g vetrin /etc/vetrin/apikey "$credentials/apikey"
unit="${units[0]}"
mapfile -t unit_environment < <(sed -n 's/^Environment=//p' "$unit" | sed "s|%d|$credentials|g")
read -r -a command < <(sed -n 's/^ExecStart=//p' "$unit")
expect_equal "the unit's user" "vetrin vetrin" "$(sed -n 's/^User=//p; s/^Group=//p' "$unit" | tr '\n' ' ' | sed 's/ $//')"
(cd / && setpriv --reuid=vetrin --regid=vetrin --clear-groups --no-new-privs --reset-env -- \
   env "${unit_environment[@]}" VETRIN_SERVICE_HOST="$service_host" "${command[@]}") ||
  fail "the service's command failed"
for list in black malware; do
  expect_equal "/var/lib/vetrin/$list.dat" vetrin "$(stat -c %U "/var/lib/vetrin/$list.dat")"
  # The service makes each list's index, which every user's process maps instead of parsing.
  expect_equal "/var/lib/vetrin/$list.idx" "vetrin 644" "$(stat -c '%U %a' "/var/lib/vetrin/$list.idx")"
done

echo "== a normal user checks URLs against the shared lists"
urls=(http://phish.example/login http://drive-by.example/x.exe http://clean.example/)
expected="listed	http://phish.example/login
listed	http://drive-by.example/x.exe
clean	http://clean.example/"
expect_equal "vetrin check" "$expected" "$(as_user /usr/bin/vetrin check "${urls[@]}" 2> "$work/check.err")"
[[ ! -s "$work/check.err" ]] || fail "vetrin check complained: $(cat "$work/check.err")"
if command -v strace > /dev/null; then
  # The shared indexes are the service user's, so a normal user's load maps them and leaves the
  # data files unread.
  as_user strace -f -qq -e trace=openat /usr/bin/vetrin check "${urls[0]}" > /dev/null 2> "$work/check.strace"
  ! grep -q '/var/lib/vetrin/[a-z]*\.dat"' "$work/check.strace" ||
    fail "a normal user's check read a data file: $(grep '\.dat"' "$work/check.strace")"
fi

echo "== a program built against the installed SDK finds the library and the shared lists"
mkdir -p "$work/client/debian"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$work/client/vetrin_client" "$source/packaging/tests/vetrin_client.c" \
  $(pkg-config --cflags --libs vetrin)
printf 'Source: client\n\nPackage: client\nArchitecture: any\n' > "$work/client/debian/control"
depends="$(cd "$work/client" && dpkg-shlibdeps -O vetrin_client 2> /dev/null)"
grep -qE "libvetrin1 \(>= [0-9.]+\)" <<< "$depends" || fail "dpkg-shlibdeps: $depends"
expect_equal "the SDK client" "$expected" "$(as_user "$work/client/vetrin_client" "${urls[@]}")"

echo "== a normal user's update makes no request and says it failed"
: > "$work/lists.log"
! as_user env VETRIN_API_KEY="$key" VETRIN_SERVICE_HOST="$service_host" /usr/bin/vetrin update \
  > /dev/null 2> "$work/update.err" || fail "a user's vetrin update, which can write no list, succeeded"
[[ -s "$work/update.err" ]] || fail "a user's failed vetrin update said nothing"
[[ ! -s "$work/lists.log" ]] || fail "a user's vetrin update asked the service: $(cat "$work/lists.log")"

echo "== root's update of the shared lists is refused, pointing to the service"
! env VETRIN_API_KEY="$key" VETRIN_SERVICE_HOST="$service_host" /usr/bin/vetrin update \
  > /dev/null 2> "$work/root-update.err" || fail "root's vetrin update of the shared lists succeeded"
grep -q "systemctl start vetrin-update.service" "$work/root-update.err" ||
  fail "root's refused update did not name the service: $(cat "$work/root-update.err")"
[[ ! -s "$work/lists.log" ]] || fail "root's refused update asked the service: $(cat "$work/lists.log")"
[[ -z "$(find /var/lib/vetrin -user root)" ]] || fail "root's update left root's files in /var/lib/vetrin"

echo "== PelmoUpdate steps aside in the package-managed folder"
# Every request PelmoUpdate would make goes through the web stand-in as its proxy (over https as
# a tunnel it refuses, but logs); the server offers a newer version.
mkdir -p "$work/site" "$work/home/run"
chmod 700 "$work/home/run"
printf '[UpdateInfo]\r\nVesion=99.0\r\nUrl=http://update.pelmo.example/update.zip\r\n' > "$work/site/UpdateConfig.cfg"
start_standin web webserver.py --root "$work/site"
proxy="http://127.0.0.1:$STANDIN_PORT"
proxies=(http_proxy="$proxy" https_proxy="$proxy")
user_owns "$work/home"
before="$(find /usr/lib/pelmo -printf '%p %s %T@\n' | sort)"
as_user env HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run" "${proxies[@]}" \
  /usr/lib/pelmo/PelmoUpdate auto_mode || true
env XDG_RUNTIME_DIR="$work/home/run" "${proxies[@]}" /usr/lib/pelmo/PelmoUpdate auto_mode || true
[[ ! -s "$work/web.log" ]] || fail "PelmoUpdate made a request: $(cat "$work/web.log")"
expect_equal "the browser's folder" "$before" "$(find /usr/lib/pelmo -printf '%p %s %T@\n' | sort)"
# The same programs in a folder of the user's own do ask: the proxy sees what they would send.
cp -a /usr/lib/pelmo "$work/home/own"
rm -f "$work/home/own/Resource/package-managed" "$work/home/own/gsb"
user_owns "$work/home"
as_user env HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run" "${proxies[@]}" \
  "$work/home/own/PelmoUpdate" auto_mode || true
grep -q "^CONNECT update.pelmo.example:443 " "$work/web.log" ||
  fail "PelmoUpdate in a user's folder did not ask the maker's https server: $(cat "$work/web.log")"

echo "== remove, then purge"
apt-get remove -y -qq "${packages[@]}" > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail remove; }
[[ -f /var/lib/vetrin/black.dat && -f /etc/vetrin/apikey ]] || fail "removing deleted the lists or the key"
# (Packages with no configuration files are gone already: dpkg purges the rest.) The timer's
# record of its last run, as systemd leaves it once the timer has fired, goes with the purge.
mkdir -p /var/lib/systemd/timers && touch /var/lib/systemd/timers/stamp-vetrin-update.timer
dpkg --purge "${packages[@]}" > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail purge; }
# (The booted-container test keeps its Debian root in its own cache, which is no package's.)
left="$(find /usr /etc /var -xdev -path "${PELMO_CONTAINER_CACHE:-/var/cache/pelmo-container}" -prune \
  -o \( -iname '*vetrin*' -o -iname '*pelmo*' \) -print 2> /dev/null || true)"
[[ -z "$left" ]] || fail "left after purging: $left"
! getent passwd vetrin > /dev/null || fail "the user vetrin is left"
! getent group vetrin > /dev/null || fail "the group vetrin is left"
! installed "${packages[@]}" > /dev/null || fail "packages left: $(installed "${packages[@]}")"
echo "system install test passed"
