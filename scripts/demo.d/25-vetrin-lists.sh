#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The maker's side of Vetrin's lists: vetrin-lists publishes two lists from URL feeds, renders
# them as static update answers and writes an nginx configuration; Debian's nginx serves them
# on 127.0.0.1 and a browser's Vetrin (`vetrin update`, then `vetrin check`) uses them. A second
# round of feeds reaches Vetrin as changes only.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/vetrin-lists"
rm -rf "$here"
mkdir -p "$here/maker" "$here/nginx" "$here/browser/gsb"
lists="$STAGE_DIR/bin/vetrin-lists"
[[ -x "$lists" ]] || lists="$BUILD_DIR/urlsafety/publish/vetrin-lists"
cp "$INSTALL_FOLDER/vetrin" "$INSTALL_FOLDER/libvetrin.so" "$here/browser/"
vetrin="$here/browser/vetrin"

# The API key is a secret: a fresh one, in the maker's keys file and the browser's key file,
# never printed.
key="$(python3 -c 'import secrets; print(secrets.token_hex(29))')"
printf '# keys of the browsers this maker serves\n%s\n' "$key" > "$here/maker/keys"
printf '%s\n' "$key" > "$here/browser/gsb/apikey"
chmod 600 "$here/maker/keys" "$here/browser/gsb/apikey"
unset VETRIN_API_KEY

publish_and_render() {  # extra arguments go to both publishes
  "$lists" publish --repo "$here/maker/repo" --list goog-black-hash --urls "$here/maker/phishing.txt" "$@"
  "$lists" publish --repo "$here/maker/repo" --list goog-malware-hash --whole-site \
    --urls "$here/maker/malware.csv" "$@"
  "$lists" render --repo "$here/maker/repo" --out "$here/maker/www" --history 48
}

say "vetrin-lists: the maker publishes version 1 of both lists from its feeds"
cat > "$here/maker/phishing.txt" <<'FEED'
# phishing feed, one URL a line, as feeds come: letter case, ports, defanged
HTTP://Bank-Phish.EXAMPLE:80/login
hxxps://mail-login[.]example/victim.html#user@mail.example
https://paypa1-login.example/
http://steady-phish.example/account/verify
this line is not a URL
FEED
cat > "$here/maker/malware.csv" <<'FEED'
id,dateadded,url,threat
1,2026-12-01,"http://drive-by.example/x.exe?a=1,b=2","malware, dropper"
2,2026-12-01,http://198.51.100.7/bin,botnet
3,2026-12-02,http://steady-malware.example/,miner
FEED
publish_and_render
echo "files served (the render's folder, switched in one step by a link):"
ls -l "$here/maker/www" | sed -n 's/.* \(current -> .*\)/  \1/p'
ls "$here/maker/www/current/goog-black-hash" | sed 's/^/  goog-black-hash\//'

say "vetrin-lists: the nginx configuration, and nginx on 127.0.0.1"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$lists" nginx-config --root "$here/maker/www" --listen "127.0.0.1:$port" \
  --keys "$here/maker/keys" --standalone "$here/nginx" > "$here/nginx/nginx.conf"
chmod 600 "$here/nginx/nginx.conf"  # it names the keys
sed -n '/^  server {/,/^  }/p' "$here/nginx/nginx.conf"
/usr/sbin/nginx -p "$here/nginx/" -e "$here/nginx/error.log" -c "$here/nginx/nginx.conf" &
_standin_pids+=("$!")
for i in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done
export VETRIN_SERVICE_HOST="127.0.0.1:$port"
log="$here/nginx/access.log"
show_log() {  # the requests nginx saw: file served, version asked for, status (no key in it)
  sed -e 's/^[^"]*"GET \([^ ]*\) \(version=[^"]*\)" \([0-9]*\).*/  \3 \1  (\2)/' \
    -e 's#/vetrin_lists_[0-9a-f]*/#/#' "$log"
}

urls=(http://bank-phish.example/login?session=1 http://paypa1-login.example/
      http://mail-login.example/victim.html
      http://drive-by.example/other.exe http://www.198.51.100.7/ http://new-phish.example/
      http://example.org/)

say "Vetrin: first update from nginx (whole lists)"
"$vetrin" update
show_log
"$vetrin" check "${urls[@]}"

say "vetrin-lists: the feeds change (phishing: -paypa1-login +new-phish; malware: -198.51.100.7)"
cat > "$here/maker/phishing.txt" <<'FEED'
http://bank-phish.example/login
hxxps://mail-login[.]example/victim.html#user@mail.example
http://steady-phish.example/account/verify
http://new-phish.example/
FEED
cat > "$here/maker/malware.csv" <<'FEED'
id,dateadded,url,threat
1,2026-12-01,"http://drive-by.example/x.exe?a=1,b=2","malware, dropper"
3,2026-12-02,http://steady-malware.example/,miner
FEED
echo "a third of each list would go: the removal guard (20 %) refuses, a dry run shows it:"
"$lists" publish --repo "$here/maker/repo" --list goog-black-hash --urls "$here/maker/phishing.txt" \
  || echo "  (refused, exit status $?)"
"$lists" publish --repo "$here/maker/repo" --list goog-black-hash --urls "$here/maker/phishing.txt" \
  --dry-run --force
echo "the maker checked the feeds: published with --force"
publish_and_render --force
echo "an empty feed (a failed download) changes nothing:"
: > "$here/maker/empty.txt"
"$lists" publish --repo "$here/maker/repo" --list goog-black-hash --urls "$here/maker/empty.txt" \
  || echo "  (refused, exit status $?)"

say "Vetrin: second update (only the changes)"
: > "$log"
"$vetrin" update
show_log
"$vetrin" check "${urls[@]}"

say "Vetrin: a key nginx does not know gets 403; the data files stay as they were"
printf 'not-the-key\n' > "$here/browser/gsb/apikey"
before="$(md5sum "$here"/browser/gsb/*.dat)"
: > "$log"
status=0
"$vetrin" update || status=$?
[[ $status -eq 1 ]] || { echo "vetrin update ended with status $status, not 1" >&2; exit 1; }
echo "vetrin update ended with status 1: no list was brought up to date"
show_log
[[ "$(md5sum "$here"/browser/gsb/*.dat)" == "$before" ]] && echo "data files unchanged"
