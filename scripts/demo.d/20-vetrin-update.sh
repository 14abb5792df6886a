#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Vetrin list updates: the local list service holds version 1 of both lists; `vetrin update`
# (Vetrin_Update) fetches them whole, the checks see them; then the service publishes a new
# version and a second update fetches only the changes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/vetrin-update"
mkdir -p "$here/gsb"
cp "$INSTALL_FOLDER/vetrin" "$INSTALL_FOLDER/libvetrin.so" "$here/"
vetrin="$here/vetrin"

# The API key is a secret: a fresh one for this demo, given to the service and to the library's
# key file (gsb/apikey), and never printed.
key="$(python3 -c 'import secrets; print(secrets.token_hex(29))')"
printf '%s\n' "$key" > "$here/service-apikey"
printf '%s\n' "$key" > "$here/gsb/apikey"
chmod 600 "$here/service-apikey" "$here/gsb/apikey"
unset VETRIN_API_KEY

site_hash() { "$vetrin" hashes "$1" | head -n 1 | cut -f 1; }
phish1="$(site_hash http://bank-phish.example/)"
phish2="$(site_hash http://paypa1-login.example/)"
malware1="$(site_hash http://drive-by.example/)"
malware2="$(site_hash http://198.51.100.7/)"

publish() {  # publish BLACK_VERSIONS MALWARE_VERSIONS: the service's lists file
  printf '{"goog-black-hash": [%s],\n "goog-malware-hash": [%s]}\n' "$1" "$2" > "$here/lists.json.new"
  mv "$here/lists.json.new" "$here/lists.json"
}
black1="{\"version\": 1, \"add\": [\"$phish1\"]}"
malware1v="{\"version\": 3, \"add\": [\"$malware1\", \"$malware2\"]}"
publish "$black1" "$malware1v"

start_standin list-service list_service.py --lists "$here/lists.json" \
  --apikey-file "$here/service-apikey"
export VETRIN_SERVICE_HOST="127.0.0.1:$STANDIN_PORT"
log="$DEMO_DIR/list-service.log"

urls=(http://bank-phish.example/login http://paypa1-login.example/ http://drive-by.example/x.exe
      http://198.51.100.7/ http://example.org/)

say "Vetrin: first update, no data files yet (both lists come whole)"
"$vetrin" update
echo "requests the list service saw (it hides the key):"
cut -f 1 "$log" | sed 's/^/  /'
printf 'Vetrin_LoadData returned %s\n' "$("$vetrin" load)"
"$vetrin" check "${urls[@]}"

say "Vetrin: the service publishes new versions (black: +paypa1-login; malware: -drive-by)"
publish "$black1, {\"version\": 2, \"add\": [\"$phish2\"]}" \
  "$malware1v, {\"version\": 4, \"add\": [], \"remove\": [\"$malware1\"]}"
: > "$log"
"$vetrin" update
echo "requests the list service saw (each asks for the changes since its stored version):"
cut -f 1 "$log" | sed 's/^/  /'
printf 'Vetrin_LoadData returned %s\n' "$("$vetrin" load)"
"$vetrin" check "${urls[@]}"

say "Vetrin: a service that refuses the key leaves both data files as they were"
printf 'not-the-key\n' > "$here/gsb/apikey"
before="$(md5sum "$here"/gsb/*.dat)"
: > "$log"
status=0
"$vetrin" update || status=$?
[[ $status -eq 1 ]] || { echo "vetrin update ended with status $status, not 1" >&2; exit 1; }
echo "vetrin update ended with status 1: no list was brought up to date"
cut -f 1 "$log" | sed 's/^/  /'
[[ "$(md5sum "$here"/gsb/*.dat)" == "$before" ]] && echo "data files unchanged"
