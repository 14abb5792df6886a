#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The per-user installation: runs cpack on the build, checks that the .tar.gz holds the
# installation folder alone, then unpacks it as a normal user (nobody when root runs the test)
# and lets it update itself end to end: the maker signs a package of a newer version with
# pelmo-package and publishes it on the local web stand-in; PelmoUpdate's auto_mode fetches it
# and process_mode installs it and starts the (stand-in) browser.
# usage: archive_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build="$1" source="$2" version="$3"
work="$(mktemp -d)"
SOURCE_DIR="$source" DEMO_DIR="$work"
source "$source/scripts/lib.sh"
source "$source/packaging/tests/lib.sh"
trap '_stop_standins; rm -rf "$work"' EXIT
chmod 755 "$work"

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" > "$work/cpack.log" ||
  { cat "$work/cpack.log"; fail cpack; }
top="pelmo-companions-$version-Linux"
archive="$work/cpack/$top.tar.gz"
[[ -f "$archive" ]] || fail "cpack made no $(basename "$archive"): $(ls "$work/cpack")"
[[ -z "$(find "$work/cpack" -maxdepth 1 -name '*.deb')" ]] || fail "cpack made Debian packages"
listing="$(tar -tzf "$archive")"
for file in PelmoUpdate PelmoStatistic vetrin libvetrin.so "libvetrin.so.$version" \
    Resource/Update.cfg gsb/; do
  grep -qxF "$top/$file" <<< "$listing" || fail "the archive lacks $file"
done
! grep -qE "^$top/(usr|bin|lib|include|share)/|package-managed" <<< "$listing" ||
  fail "the archive holds more than the self-updating folder"

echo "== the maker signs version 9.1 and publishes it with a signed offer"
maker="$work/maker" site="$work/site" home="$work/home"
mkdir -p "$maker/release/Resource" "$site" "$home/run"
chmod 700 "$home/run"
tool="$build/updater/pelmo-package"
public_key="$("$tool" keygen "$maker/maker.key")"
printf '#!/bin/sh\necho "Pelmo 9.1 started" > "$(dirname "$0")/browser.log"\n' > "$maker/release/Pelmo"
chmod 755 "$maker/release/Pelmo"
echo "Pelmo 9.1" > "$maker/release/Resource/release.txt"
"$tool" build --key "$maker/maker.key" --from "$maker/release" --out "$site/update.zip" \
  --version 9.1.0.0 > /dev/null
start_standin web webserver.py --root "$site"
url="http://127.0.0.1:$STANDIN_PORT"
# The offer is signed too: with the key set, PelmoUpdate takes no other.
"$tool" publish --key "$maker/maker.key" --package "$site/update.zip" --version 9.1.0.0 \
  --url "$url/update.zip" --info "Pelmo 9.1" --out "$site/UpdateConfig.cfg" > /dev/null

echo "== a user unpacks the archive and points it at the stand-in"
tar -xzf "$archive" -C "$home"
folder="$home/$top"
sed -i "s|^Url=.*|Url=$url/UpdateConfig.cfg\r|" "$folder/Resource/Update.cfg"
user_owns "$home"
run_updater() {  # run_updater MODE
  as_user env HOME="$home" XDG_RUNTIME_DIR="$home/run" PELMO_PACKAGE_PUBLIC_KEY="$public_key" \
    "$folder/PelmoUpdate" "$1"
}

echo "== auto_mode fetches the package, process_mode installs it"
run_updater auto_mode
grep -q "GET /update.zip 200" "$work/web.log" || fail "auto_mode did not fetch the package: $(cat "$work/web.log")"
[[ -f "$folder/update.tmp" && -f "$folder/update.zip" ]] || fail "auto_mode left no hand-over: $(ls "$folder")"
run_updater process_mode
for _ in $(seq 100); do [[ -s "$folder/browser.log" ]] && break; sleep 0.1; done
expect_equal "the started browser" "Pelmo 9.1 started" "$(cat "$folder/browser.log" 2> /dev/null)"
expect_equal "the installed file" "Pelmo 9.1" "$(cat "$folder/Resource/release.txt")"
grep -qx "Vesion=9.1.0.0"$'\r' "$folder/Resource/Update.cfg" ||
  fail "the recorded version: $(cat "$folder/Resource/Update.cfg")"
[[ ! -e "$folder/update.tmp" && ! -e "$folder/update.zip" ]] || fail "hand-over left behind: $(ls "$folder")"
echo "archive test passed"
