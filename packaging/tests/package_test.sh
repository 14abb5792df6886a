#!/usr/bin/env bash
# Runs cpack on the build and inspects what it made with dpkg-deb: the three Debian packages,
# their fields (Depends computed by dpkg-shlibdeps), their contents and maintainer scripts,
# and the .tar.gz of the installation folder.
# usage: package_test.sh BUILD_DIR VERSION INSTALL_FOLDER
set -euo pipefail
build="$1" version="$2" folder="/usr/$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
contains() {  # contains WHAT TEXT EXPECTED_LINE...: every expected line is a line of TEXT
  local what="$1" text="$2" line
  shift 2
  for line in "$@"; do grep -qxF -- "$line" <<< "$text" || fail "$what lacks: $line"$'\n'"$text"; done
}

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
arch="$(dpkg --print-architecture)"
companions="$work/pelmo-companions_${version}_$arch.deb"
sdk="$work/libvetrin-dev_${version}_$arch.deb"
maker="$work/pelmo-package_${version}_$arch.deb"
archive="$work/pelmo-companions-$version-Linux.tar.gz"
for file in "$companions" "$sdk" "$maker" "$archive"; do
  [[ -f "$file" ]] || fail "cpack made no $(basename "$file"): $(ls "$work")"
done

# listing DEB: the paths in the package, one a line, links as "PATH -> TARGET", no "./".
listing() { dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\./, ""); print }'; }

echo "== pelmo-companions"
for field in Package Version Architecture Depends; do
  [[ -n "$(dpkg-deb -f "$companions" "$field")" ]] || fail "pelmo-companions has no $field"
done
[[ "$(dpkg-deb -f "$companions" Version)" == "$version" ]] || fail "pelmo-companions version"
depends="$(dpkg-deb -f "$companions" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
echo "Depends: $(dpkg-deb -f "$companions" Depends)"
# What the programs link, as dpkg-shlibdeps finds it (package names of Debian 12).
contains "pelmo-companions Depends" "$depends" libc6 libstdc++6 libcurl4 libgtk-3-0 \
  libwebkit2gtk-4.1-0 libminizip1 libsodium23 libssl3
grep -q '^libboost-regex1\.74\.0' <<< "$depends" || fail "pelmo-companions Depends lacks Boost.Regex"
contents="$(listing "$companions")"
contains "pelmo-companions" "$contents" "$folder/PelmoUpdate" "$folder/PelmoStatistic" \
  "$folder/vetrin" "$folder/libvetrin.so.$version" \
  "$folder/libvetrin.so.${version%%.*} -> libvetrin.so.$version" \
  "$folder/libvetrin.so -> libvetrin.so.${version%%.*}" "$folder/Resource/Update.cfg" \
  "$folder/gsb/" "/usr/bin/vetrin -> ../${folder#/usr/}/vetrin" /usr/share/man/man1/vetrin.1.gz
! grep -qE 'include/|pkgconfig|cmake/|pelmo-package' <<< "$contents" || fail "pelmo-companions holds files of the other packages"
dpkg-deb -e "$companions" "$work/control"
# The postrm, run on a copy of an installation folder after dpkg removed the packaged files:
# "remove" keeps the lists and PelmoUpdate's files, "purge" deletes them and the empty folder,
# but leaves a folder that still holds files of others.
grep -qxF "folder=\"$folder\"" "$work/control/postrm" || fail "postrm is not about $folder"
run_postrm() {  # run_postrm FOLDER ACTION
  sed "s|^folder=.*|folder=\"$1\"|" "$work/control/postrm" > "$work/postrm"
  sh "$work/postrm" "$2"
}
left="$work/left"
mkdir -p "$left/gsb" "$left/Resource"
touch "$left/gsb/black.dat" "$left/gsb/malware.dat" "$left/gsb/apikey" "$left/update.tmp" \
  "$left/update.zip" "$left/update.zip.part-a1B2c3" "$left/UpdateConfig.cfg" "$left/Resource/Update.cfg"
run_postrm "$left" remove
[[ -f "$left/gsb/black.dat" && -f "$left/gsb/apikey" && -f "$left/update.zip" ]] || fail "postrm remove deleted data"
run_postrm "$left" purge
[[ ! -e "$left" ]] || fail "postrm purge left: $(find "$left")"
mkdir -p "$left/gsb"
touch "$left/gsb/black.dat" "$left/Pelmo"
run_postrm "$left" purge
[[ ! -e "$left/gsb" && -f "$left/Pelmo" ]] || fail "postrm purge: $(find "$left")"

echo "== libvetrin-dev"
[[ "$(dpkg-deb -f "$sdk" Depends)" == "pelmo-companions (= $version)" ]] ||
  fail "libvetrin-dev Depends: $(dpkg-deb -f "$sdk" Depends)"
contains libvetrin-dev "$(listing "$sdk")" /usr/include/vetrin.h /usr/lib/pkgconfig/vetrin.pc \
  /usr/lib/cmake/Vetrin/VetrinConfig.cmake /usr/lib/cmake/Vetrin/VetrinConfigVersion.cmake \
  /usr/lib/cmake/Vetrin/VetrinTargets.cmake
mkdir "$work/sdk"
dpkg-deb -x "$sdk" "$work/sdk"
grep -qx 'prefix=/usr' "$work/sdk/usr/lib/pkgconfig/vetrin.pc" || fail "vetrin.pc prefix is not /usr"
! grep -rqF "$build" "$work/sdk" || fail "the SDK files name the build tree"

echo "== pelmo-package"
echo "Depends: $(dpkg-deb -f "$maker" Depends)"
contains "pelmo-package Depends" "$(dpkg-deb -f "$maker" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')" \
  libc6 libminizip1 libsodium23
contains pelmo-package "$(listing "$maker")" /usr/bin/pelmo-package /usr/share/man/man1/pelmo-package.1.gz

echo "== installation folder archive"
top="pelmo-companions-$version-Linux"
contains "$(basename "$archive")" "$(tar -tzf "$archive")" "$top/PelmoUpdate" "$top/PelmoStatistic" \
  "$top/vetrin" "$top/libvetrin.so" "$top/libvetrin.so.$version" "$top/Resource/Update.cfg" "$top/gsb/"
! tar -tzf "$archive" | grep -qE "^$top/(usr|bin|lib|include|share)/" || fail "the archive holds more than the folder"
echo "package test passed"
