#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoUpdate "process_mode": the maker makes a signing key and a signed package with
# pelmo-package and publishes it on the web stand-in with a signed offer (pelmo-package
# publish); an installation folder that trusts that key fetches it with auto_mode and installs
# it with process_mode, which runs the package's attachment program and starts the (stand-in)
# browser. Then a package that was tampered with on the way is refused, and so is an old
# signed package offered as new in an offer the maker did not sign; an installation killed
# half-way is undone by the next run and then installed whole.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/updater-process"
maker="$here/maker" release="$here/maker/release" site="$here/site"
install="$here/install" runtime="$here/run"
tool="$STAGE_DIR/bin/pelmo-package"
mkdir -p "$maker" "$release/Resource/skins" "$site" "$install/Resource" "$runtime"
chmod 700 "$runtime"
start_standin updater-process-web webserver.py --root "$site"
url="http://127.0.0.1:$STANDIN_PORT"

say "The maker makes a signing key (the private key file stays with the maker)"
public_key=$("$tool" keygen "$maker/maker.key")
echo "public key: $public_key"
ls -l "$maker/maker.key"

say "The maker builds and signs the package of version 2.0"
cat > "$release/Pelmo" <<'SH'
#!/bin/sh
# Stand-in browser: records that it was started.
cd "$(dirname "$0")"
echo "Pelmo 2.0 started at $(date +%T) (attachment ran first: $([ -e attach.log ] && echo yes || echo no))" > browser.log
SH
cat > "$release/Attach.dat" <<'SH'
#!/bin/sh
# Attachment program of the release: runs once after the installation, then is deleted.
cd "$(dirname "$0")"
echo "Attach.dat ran at $(date +%T)" > attach.log
SH
chmod 755 "$release/Pelmo" "$release/Attach.dat"
echo "Pelmo 2.0 (demo release)" > "$release/README.txt"
echo "blue" > "$release/Resource/skins/default.skin"
"$tool" build --key "$maker/maker.key" --from "$release" --out "$site/update.zip" --version 2.0.0.0
"$tool" verify --public-key "$public_key" "$site/update.zip"
# The server version file offers it, signed: its hash, size, signing time and expiry.
publish() {  # publish VERSION
  "$tool" publish --key "$maker/maker.key" --package "$site/update.zip" --version "$1" \
    --url "$url/update.zip" --info "Demo release $1" --expires 7 --out "$site/UpdateConfig.cfg"
}
publish 2.0.0.0
cat "$site/UpdateConfig.cfg"
echo "published on the stand-in: $(cd "$site" && echo *)"

say "An installation of 1.0.0.1 that trusts the maker's key"
cp "$INSTALL_FOLDER/PelmoUpdate" "$install/"
printf '#!/bin/sh\necho "old Pelmo started" > "$(dirname "$0")/browser.log"\n' > "$install/Pelmo"
chmod 755 "$install/Pelmo"
printf '[Update]\r\nUrl=%s/UpdateConfig.cfg\r\nVesion=1.0.0.1\r\n' "$url" \
  > "$install/Resource/Update.cfg"
export XDG_RUNTIME_DIR="$runtime" PELMO_PACKAGE_PUBLIC_KEY="$public_key"
export PELMO_UPDATE_DIAGNOSTIC_LOG="$here/diagnostic.log"
show_log() {  # the reasons of the runs that failed since the last call
  echo "-- diagnostic log: $(cat "$PELMO_UPDATE_DIAGNOSTIC_LOG" 2>/dev/null || echo "(nothing)")"
  rm -f "$PELMO_UPDATE_DIAGNOSTIC_LOG"
}
unset DISPLAY WAYLAND_DISPLAY  # message boxes go to standard error
ls -l "$install"

say "PelmoUpdate auto_mode: fetches the server version file and the package"
"$install/PelmoUpdate" auto_mode
sed 's/\t.*//' "$DEMO_DIR/updater-process-web.log"
echo "-- hand-over file update.tmp:"
cat "$install/update.tmp"

say "PelmoUpdate process_mode: checks the signature, installs, runs Attach.dat, starts Pelmo"
"$install/PelmoUpdate" process_mode
for _ in $(seq 50); do [[ -s "$install/browser.log" ]] && break; sleep 0.1; done
echo "-- installation folder afterwards (no update.tmp, update.zip or Attach.dat):"
(cd "$install" && find . -path ./PelmoUpdate -prune -o -print | sort | sed 's/^/   /')
ls -l "$install/Pelmo"
echo "-- local configuration Resource/Update.cfg:"
cat "$install/Resource/Update.cfg"
echo "-- attach.log: $(cat "$install/attach.log")"
echo "-- browser.log: $(cat "$install/browser.log")"

say "A package altered on the way is refused: nothing is kept, the browser is not started"
rm -f "$install/browser.log"
"$tool" build --key "$maker/maker.key" --from "$release" --out "$site/update.zip" --version 2.1.0.0
publish 2.1.0.0 > /dev/null
python3 - "$site/update.zip" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[200] ^= 0x01
open(sys.argv[1], "wb").write(bytes(data))
PY
"$tool" verify --public-key "$public_key" "$site/update.zip" || true
"$install/PelmoUpdate" auto_mode
show_log
"$install/PelmoUpdate" process_mode
sleep 0.5
echo "-- installation folder afterwards (no package kept, no hand-over file):"
ls "$install"
echo "-- local configuration still says:"
grep -i vesion "$install/Resource/Update.cfg"
[[ -e "$install/browser.log" ]] && echo "browser started (unexpected)" || echo "browser not started"

say "An old package, validly signed as 1.5, offered as 9.9.9.9: the offer is refused"
# Only the maker signs offers: one that is not signed is refused before any download, and the
# package's own signed version would have been refused as a downgrade anyway.
old_release="$maker/release-1.5"
mkdir -p "$old_release"
printf '#!/bin/sh\necho "Pelmo 1.5 started" > "$(dirname "$0")/browser.log"\n' > "$old_release/Pelmo"
chmod 755 "$old_release/Pelmo"
"$tool" build --key "$maker/maker.key" --from "$old_release" --out "$site/update.zip" --version 1.5.0.0
"$tool" verify --public-key "$public_key" "$site/update.zip"
printf '[UpdateInfo]\r\nVesion=9.9.9.9\r\nUrl=%s/update.zip\r\n' "$url" > "$site/UpdateConfig.cfg"
"$install/PelmoUpdate" auto_mode
show_log
echo "-- hand-over file: $(cat "$install/update.tmp" 2>/dev/null || echo none)"
"$install/PelmoUpdate" process_mode
sleep 0.5
echo "-- local configuration still says: $(grep -i vesion "$install/Resource/Update.cfg")"
echo "-- hand-over file and package: $(ls "$install"/update.* 2>/dev/null || echo deleted)"
[[ -e "$install/browser.log" ]] && echo "browser started (unexpected)" || echo "browser not started"

say "Version 3.0 (300 files) installed, and the installation killed half-way"
release3="$maker/release-3.0"
mkdir -p "$release3/lib"
printf '#!/bin/sh\ncd "$(dirname "$0")"\necho "Pelmo 3.0 started" > browser.log\n' > "$release3/Pelmo"
chmod 755 "$release3/Pelmo"
for i in $(seq -w 1 300); do echo "library $i of 3.0" > "$release3/lib/part$i.so"; done
"$tool" build --key "$maker/maker.key" --from "$release3" --out "$site/update.zip" --version 3.0.0.0
publish 3.0.0.0 > /dev/null
"$install/PelmoUpdate" auto_mode
# strace kills the installer with SIGKILL at its second syncfs: all 301 entries are unpacked
# aside, the journal is written and every file has been moved into place, but the journal's
# commit record is not written yet, so the installation is not whole.
set +e
strace -o /dev/null -e trace=syncfs -e inject=syncfs:signal=SIGKILL:when=2 \
  "$install/PelmoUpdate" process_mode
echo "process_mode ended with status $? (137: killed by SIGKILL)"
set -e
count_new() { grep -l "of 3.0" "$install"/lib/*.so 2>/dev/null | wc -l; }
echo "-- moved in but not committed: $(count_new) of 300 libraries are in place"
echo "-- the installer's journal: $(ls "$install/Resource/.pelmo-install" | tr "\n" " ")"
echo "-- recorded version: $(grep -i vesion "$install/Resource/Update.cfg")"

say "The next PelmoUpdate run, whatever its word, undoes the half installation first"
"$install/PelmoUpdate"  # no word: the run only repairs, then ends
echo "-- $(count_new) of 300 libraries are in place; Resource/ holds: $(ls -A "$install/Resource" | tr "\n" " ")"
echo "-- recorded version: $(grep -i vesion "$install/Resource/Update.cfg")"
echo "-- installation folder:"
(cd "$install" && find . -path ./PelmoUpdate -prune -o -print | sort | sed 's/^/   /')

say "process_mode of the same hand-over then installs version 3.0 whole"
"$install/PelmoUpdate" process_mode
for _ in $(seq 50); do [[ -s "$install/browser.log" ]] && break; sleep 0.1; done
echo "-- $(count_new) of 300 libraries are in place; Resource/ holds: $(ls -A "$install/Resource" | tr "\n" " ")"
echo "-- recorded version: $(grep -i vesion "$install/Resource/Update.cfg")"
echo "-- browser.log: $(cat "$install/browser.log")"
