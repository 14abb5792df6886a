#!/usr/bin/env bash
# PelmoUpdate "auto_mode": the web stand-in publishes a server version file and a package; an
# installation folder with the program and its local configuration checks for an update, and
# leaves the package and the hand-over file for the next "process_mode" run.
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
