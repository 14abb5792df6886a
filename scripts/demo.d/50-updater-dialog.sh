#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoUpdate "ui_mode": the update dialog on a private X display (Xvfb) against the web
# stand-in. The dialog finds a newer version, downloads it with its progress bar moving and
# leaves the hand-over file; a second run finds the server unreachable and shows its message
# box. Screenshots of both land in $DEMO_DIR/updater-dialog.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/updater-dialog"
site="$here/site" install="$here/install" runtime="$here/run"
mkdir -p "$site" "$install/Resource" "$runtime"
chmod 700 "$runtime"
start_standin updater-dialog-web webserver.py --root "$site"
url="http://127.0.0.1:$STANDIN_PORT"

start_xvfb updater-dialog -screen 0 640x360x24
export DISPLAY="$XVFB_DISPLAY" GDK_BACKEND=x11 NO_AT_BRIDGE=1
export PELMO_BASE_URL="$url" XDG_RUNTIME_DIR="$runtime"
# The dialog reports what its widgets show and takes "ok"/"cancel"/... through this FIFO.
control="$runtime/control"
mkfifo "$control"
export PELMO_UPDATE_DIALOG_CONTROL="$control"

head -c 600000 /dev/urandom > "$site/pelmo-1.2.bin"
python3 - "$site/update.zip" "$site/pelmo-1.2.bin" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as package:
    package.write(sys.argv[2], "Pelmo.bin")
PY
# Slowed to about 150 kB/s so that the progress bar can be watched.
printf '[UpdateInfo]\r\nVesion=1.2\r\nUrl=%s/_throttle/150000/update.zip\r\nInfo=Demo release\r\n' \
  "$url" > "$site/UpdateConfig.cfg"
# The dialog's test control exists only in the test build of PelmoUpdate, which the build
# makes beside the shipped program and never installs.
cp "$BUILD_DIR/updater/pelmo_update_test_build" "$install/PelmoUpdate"

output="$here/dialog.out"
# wait_for TEXT: waits (up to 60 s) until the dialog has printed a line that starts with TEXT.
wait_for() {
  local i
  for i in $(seq 600); do
    grep -q -- "^$1" "$output" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "the dialog never showed: $1" >&2
  return 1
}
screenshot() {
  import -window root "$here/$1"
  echo "-- screenshot: $here/$1"
}
run_dialog() {
  : > "$output"
  "$install/PelmoUpdate" ui_mode > "$output" &
  dialog_pid=$!
  _standin_pids+=("$dialog_pid")
  wait_for opened
}
finish_dialog() {
  echo "$1" > "$control"
  wait "$dialog_pid"
  echo "-- what the dialog showed, line by line:"
  sed 's/^/    /' "$output"
}

say "PelmoUpdate ui_mode: installed 1.0.0.1, the server offers 1.2"
printf '[Update]\r\nUrl=%s/UpdateConfig.cfg\r\nVesion=1.0.0.1\r\n' "$url" \
  > "$install/Resource/Update.cfg"
run_dialog
wait_for "progress [3-9][0-9]"
screenshot dialog-downloading.png
wait_for "text 新版本已下载"
screenshot dialog-downloaded.png
finish_dialog ok
echo "-- installation folder afterwards:"
ls -l "$install"
echo "-- hand-over file update.tmp, as auto_mode writes it:"
cat "$install/update.tmp"

say "PelmoUpdate ui_mode with the server out of reach: the message box"
rm "$install/update.tmp" "$install/update.zip"
printf '[Update]\r\nUrl=http://127.0.0.1:9/UpdateConfig.cfg\r\nVesion=1.0.0.1\r\n' \
  > "$install/Resource/Update.cfg"
run_dialog
wait_for "message "
screenshot dialog-unreachable.png
echo message-ok > "$control"
wait_for "message closed"
finish_dialog cancel
ls "$install"
