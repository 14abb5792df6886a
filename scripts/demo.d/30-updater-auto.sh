#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoUpdate "auto_mode": the web stand-in publishes a server version file and a package; an
# installation folder with the program and its local configuration checks for an update, and
# leaves the package and the hand-over file for the next "process_mode" run. Then the same over
# https with a certificate of a demo authority, which refuses a wrong host name and a redirect
# back to http.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/updater-auto"
site="$here/site" install="$here/install" runtime="$here/run"
mkdir -p "$site" "$install/Resource" "$runtime"
chmod 700 "$runtime"
start_standin updater-auto-web webserver.py --root "$site"
url="http://127.0.0.1:$STANDIN_PORT"
export PELMO_BASE_URL="$url" XDG_RUNTIME_DIR="$runtime"

python3 - "$site/update.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as package:
    package.writestr("README.txt", "Pelmo 1.2 (demo package)\n")
PY
printf '[UpdateInfo]\r\nVesion=1.2\r\nUrl=%s/update.zip\r\nInfo=Demo release\r\n' "$url" \
  > "$site/UpdateConfig.cfg"
cp "$INSTALL_FOLDER/PelmoUpdate" "$install/"
printf '[Update]\r\nUrl=%s/UpdateConfig.cfg\r\nVesion=1.0.0.1\r\n' "$url" \
  > "$install/Resource/Update.cfg"

show_requests() {
  sed 's/\t/\n    /g' "$DEMO_DIR/updater-auto-web.log"
  : > "$DEMO_DIR/updater-auto-web.log"
}

say "PelmoUpdate auto_mode: installed 1.0.0.1, the server offers 1.2"
cat "$site/UpdateConfig.cfg"
"$install/PelmoUpdate" auto_mode
echo "-- requests the stand-in received:"
show_requests
echo "-- installation folder afterwards (the server version file is gone):"
ls -l "$install"
echo "-- hand-over file update.tmp:"
cat "$install/update.tmp"

say "PelmoUpdate auto_mode again with the same version installed: no package is fetched"
rm "$install/update.tmp" "$install/update.zip"
printf '[Update]\r\nUrl=%s/UpdateConfig.cfg\r\nVesion=1.2.2.2\r\n' "$url" \
  > "$install/Resource/Update.cfg"
"$install/PelmoUpdate" auto_mode
show_requests
ls "$install"

say "Over https: the stand-in presents a certificate of a demo authority that PELMO_CA_FILE names"
tls="$here/tls"
mkdir -p "$tls"
(
  cd "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=Pelmo demo authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj "/CN=127.0.0.1"
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile server.ext
) 2> /dev/null
start_standin updater-auto-tls webserver.py --root "$site" --tls-cert "$tls/server.pem" \
  --tls-key "$tls/server.key"
tls_url="https://127.0.0.1:$STANDIN_PORT"
export PELMO_CA_FILE="$tls/ca.pem" PELMO_UPDATE_DIAGNOSTIC_LOG="$here/diagnostic.log"
printf '[Update]\r\nUrl=%s/UpdateConfig-tls.cfg\r\nVesion=1.0.0.1\r\n' "$tls_url" \
  > "$install/Resource/Update.cfg"
try_https() {  # try_https WHAT PACKAGE-URL: the server version file over verified https offers it
  printf '[UpdateInfo]\r\nVesion=1.2\r\nUrl=%s\r\n' "$2" > "$site/UpdateConfig-tls.cfg"
  rm -f "$PELMO_UPDATE_DIAGNOSTIC_LOG" "$install/update.tmp" "$install/update.zip"
  "$install/PelmoUpdate" auto_mode
  echo "-- $1: hand-over $( [[ -f "$install/update.tmp" ]] && echo written || echo none);" \
    "log: $(sed 's/.*auto_mode: //' "$PELMO_UPDATE_DIAGNOSTIC_LOG" 2> /dev/null || echo "(nothing)")"
}
try_https "a package over verified https" "$tls_url/update.zip"
try_https "a host name the certificate does not hold" "https://localhost:${tls_url##*:}/update.zip"
try_https "an https answer that redirects to http" "$tls_url/_redirect/$url/update.zip"
unset PELMO_CA_FILE PELMO_UPDATE_DIAGNOSTIC_LOG
