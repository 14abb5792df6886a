#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix and uses what a browser maker gets from it: the
# layout of the installation folder, the installed `vetrin` checking URLs against lists in the
# installed gsb/, a C program built against Vetrin once with pkg-config and once with
# find_package(Vetrin), and the man pages against --help.
# usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION BASE_URL INSTALL_FOLDER
set -euo pipefail
build="$1" source="$2" version="$3" base_url="$4" folder_name="$5"
source "$source/packaging/tests/lib.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix" folder="$work/prefix/$folder_name"

echo "== cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

echo "== layout"
for file in PelmoUpdate PelmoStatistic vetrin; do
  [[ -x "$folder/$file" && ! -L "$folder/$file" ]] || fail "no program $folder/$file"
done
[[ -d "$folder/gsb" && -z "$(ls -A "$folder/gsb")" ]] || fail "gsb/ is missing or not empty"
[[ -x "$prefix/bin/pelmo-package" ]] || fail "no bin/pelmo-package"
[[ "$(readlink -f "$prefix/bin/vetrin")" == "$(readlink -f "$folder/vetrin")" ]] ||
  fail "bin/vetrin does not lead to the installation folder's vetrin"
major="${version%%.*}"
expect_equal "libvetrin.so links" "libvetrin.so.$version" "$(readlink -f "$folder/libvetrin.so" | xargs basename)"
[[ -L "$folder/libvetrin.so.$major" ]] || fail "no libvetrin.so.$major"
expect_equal SONAME "libvetrin.so.$major" \
  "$(objdump -p "$folder/libvetrin.so.$version" | awk '$1 == "SONAME" { print $2 }')"
for file in include/vetrin.h lib/pkgconfig/vetrin.pc lib/cmake/Vetrin/VetrinConfig.cmake \
    lib/cmake/Vetrin/VetrinConfigVersion.cmake share/man/man1/vetrin.1.gz \
    share/man/man1/pelmo-package.1.gz share/man/man1/vetrin-lists.1.gz bin/vetrin-lists; do
  [[ -f "$prefix/$file" ]] || fail "no $file"
done
expect_equal Resource/Update.cfg \
  "[Update]|Url=$base_url/UpdateConfig.cfg|Vesion=$version.0|" \
  "$(tr -d '\r' < "$folder/Resource/Update.cfg" | tr '\n' '|')"
# Installed programs are hardened, need nothing from the build tree and find all their libraries.
check_hardened "$folder"/PelmoUpdate "$folder"/PelmoStatistic "$folder"/vetrin \
  "$folder/libvetrin.so.$version" "$prefix/bin/pelmo-package"
for file in "$folder"/PelmoUpdate "$folder"/PelmoStatistic "$folder"/vetrin \
    "$folder/libvetrin.so.$version" "$prefix/bin/pelmo-package"; do
  ! objdump -p "$file" | grep -E 'R(UN)?PATH' | grep -qF "$build" || fail "$file has an RPATH into the build tree"
  ! ldd "$file" | grep -q "not found" || fail "$file: $(ldd "$file" | grep "not found")"
done

echo "== installed vetrin against lists in the installed gsb/"
vetrin="$prefix/bin/vetrin"
"$source/scripts/vetrin-list" "$vetrin" "$folder/gsb/black.dat" goog-black-hash 3 http://phish.example/
"$source/scripts/vetrin-list" "$vetrin" "$folder/gsb/malware.dat" goog-malware-hash 5 \
  http://drive-by.example/ http://198.51.100.7/
urls=(http://phish.example/login.php http://drive-by.example/x.exe http://198.51.100.7/ http://clean.example/)
expected="listed	http://phish.example/login.php
listed	http://drive-by.example/x.exe
listed	http://198.51.100.7/
clean	http://clean.example/"
expect_equal "vetrin check" "$expected" "$("$vetrin" check "${urls[@]}")"
expect_equal "vetrin load" 1 "$("$vetrin" load)"

# Each client runs from a folder of its own, with the lists in gsb/ beside it.
run_client() {  # run_client HOW EXECUTABLE
  local dir="$work/client-$1"
  mkdir -p "$dir/gsb"
  cp "$2" "$dir/vetrin_client"
  cp "$folder"/gsb/*.dat "$dir/gsb/"
  objdump -p "$dir/vetrin_client" | grep -q "NEEDED.*libvetrin.so.$major\$" ||
    fail "$1 client does not need libvetrin.so.$major"
  expect_equal "$1 client" "$expected" "$("$dir/vetrin_client" "${urls[@]}")"
}

echo "== a C program built with pkg-config's flags"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
expect_equal "pkg-config version" "$version" "$(pkg-config --modversion vetrin)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/client-pc" "$source/packaging/tests/vetrin_client.c" \
  $(pkg-config --cflags --libs vetrin)
run_client pkg-config "$work/client-pc"

echo "== a C program built with find_package(Vetrin) and Vetrin::vetrin"
cmake -S "$source/packaging/tests/client" -B "$work/client-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" > "$work/client.log" ||
  { cat "$work/client.log"; fail "find_package(Vetrin) failed"; }
cmake --build "$work/client-build" >> "$work/client.log" || { cat "$work/client.log"; fail "build"; }
run_client find_package "$work/client-build/vetrin_client"

echo "== man pages say what --help says"
for tool in "$vetrin" "$prefix/bin/pelmo-package"; do
  name="$(basename "$tool")"
  "$tool" --help > "$work/$name.help" || fail "$name --help failed"
  [[ -s "$work/$name.help" ]] || fail "$name --help printed nothing"
  page="$(MANWIDTH=1000 man -l "$prefix/share/man/man1/$name.1.gz" 2> /dev/null | tr -s ' \n' '  ')"
  while IFS= read -r line; do
    line="$(sed -E 's/^ *(Usage:|or:)? *//' <<< "$line" | tr -s ' ')"
    [[ -z "$line" || "$page" == *"$line"* ]] || fail "the $name page lacks: $line"
  done < "$work/$name.help"
done
echo "install test passed"
