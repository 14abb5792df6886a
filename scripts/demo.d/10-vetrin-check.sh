#!/usr/bin/env bash
# Vetrin: a host folder with the `vetrin` tool and libvetrin.so, a black list and a malware list
# built from sample URLs (their hash texts come from `vetrin hashes`), then checks of listed and
# clean URLs through the library's exports.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/vetrin"
mkdir -p "$here/gsb"
cp "$BUILD_DIR/urlsafety/vetrin" "$BUILD_DIR/urlsafety/libvetrin.so" "$here/"
vetrin="$here/vetrin"

# make_list FILE NAME MINOR URL...: a data file that lists the host + "/" expression of each URL
# (the first lookup expression), so the whole site of each URL is listed.
make_list() {
  local file="$1" name="$2" minor="$3"
  shift 3
  local hashes=() url
  for url in "$@"; do hashes+=("$("$vetrin" hashes "$url" | head -n 1 | cut -f 1)"); done
  mapfile -t hashes < <(printf '%s\n' "${hashes[@]}" | LC_ALL=C sort -u)
  {
    printf '22 serialization::archive 4 0 0 1 %d %d %s 0 0 %d 0' "$minor" "${#name}" "$name" "${#hashes[@]}"
    printf ' 32 %s' "${hashes[@]}"
  } > "$file"
}

say "Vetrin: lookup expressions and hash texts of one URL"
"$vetrin" hashes "http://login.bank-phish.example/secure/verify.php?id=7"

say "Vetrin: two sample lists in $here/gsb"
make_list "$here/gsb/black.dat" goog-black-hash 12 \
  "http://bank-phish.example/" "http://paypa1-login.example/"
make_list "$here/gsb/malware.dat" goog-malware-hash 34 \
  "http://drive-by.example/" "http://198.51.100.7/"
for list in black malware; do
  printf '%s.dat: %s ...\n' "$list" "$(head -c 120 "$here/gsb/$list.dat")"
done

say "Vetrin: Vetrin_LoadData"
printf 'Vetrin_LoadData returned %s\n' "$("$vetrin" load)"

say "Vetrin: Vetrin_CheckUrl on listed and clean URLs"
"$vetrin" check \
  "http://bank-phish.example/" \
  "http://login.bank-phish.example/secure/verify.php?id=7" \
  "  HTTP://paypa1-login.example/account  " \
  "http://drive-by.example/payload/x.exe" \
  "http://198.51.100.7/index.html" \
  "http://example.org/" \
  "http://bank.example/" \
  "https://bank-phish.example/" \
  "ftp://drive-by.example/"
echo "(listed: the URL's site is on a list; https and ftp URLs are never looked up)"

say "Vetrin: the same checks read from standard input"
printf '%s\n' "http://drive-by.example/" "http://clean.example/" | "$vetrin" check
