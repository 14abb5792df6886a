#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Vetrin: the installed `vetrin` tool (bin/vetrin, a link to the tool beside libvetrin.so in the
# installation folder), a black list and a malware list built from sample URLs in the installed
# gsb/ (their hash texts come from `vetrin hashes`), then checks of listed and clean URLs through
# the library's exports.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$INSTALL_FOLDER"
vetrin="$STAGE_DIR/bin/vetrin"
make_list() { "$SOURCE_DIR/scripts/vetrin-list" "$vetrin" "$@"; }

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
