#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# PelmoStatistic: both command words (and one that is not) against the web stand-in serving the
# sample counting site, on a private Xvfb display; shows the requests that arrived (the page,
# its script and image, and the script's beacons) and the exit codes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

here="$DEMO_DIR/statistic"
mkdir -p "$here/home" "$here/runtime"
chmod 700 "$here/runtime"
program="$INSTALL_FOLDER/PelmoStatistic"

start_xvfb statistic -screen 0 1280x1024x24
display="$XVFB_DISPLAY"

start_standin statistic-web webserver.py --root "$SOURCE_DIR/statistic/testdata/site"
base_url="http://127.0.0.1:$STANDIN_PORT"
log="$DEMO_DIR/statistic-web.log"

# The program runs on the private display with a private home folder.
program_env=(env -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME DISPLAY="$display"
  PELMO_BASE_URL="$base_url" HOME="$here/home" XDG_RUNTIME_DIR="$here/runtime"
  XDG_CACHE_HOME="$here/home/.cache")

# run WORD...: runs the program and prints its exit code and how long it ran.
run() {
  local start end code=0
  start=$(date +%s.%N)
  "${program_env[@]}" "$program" "$@" || code=$?
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" -v c="$code" -v w="$*" \
    'BEGIN { printf "PelmoStatistic %-26s exit code %d after %.2f s\n", "\"" w "\"", c, b - a }'
}
show_requests() {
  cut -f 1 "$log" | sed 's/^/  /'
  : > "$log"
}

say "PelmoStatistic install_mode (counting page $base_url/tj.html), never shown, 7 seconds"
run install_mode
echo "requests at the web stand-in:"
show_requests

say "PelmoStatistic login_mode (counting page $base_url/tj1.html)"
run login_mode
echo "requests at the web stand-in:"
show_requests

say "PelmoStatistic with words it does not take: exit code 0 at once, no request"
run "install_mode "
run INSTALL_MODE
run install_mode login_mode
printf 'requests at the web stand-in: %d\n' "$(wc -l < "$log")"

say "PelmoStatistic install_mode ended early by SIGTERM (a close request)"
"${program_env[@]}" "$program" install_mode &
pid=$!
sleep 2
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
printf 'PelmoStatistic "install_mode" exit code %d after SIGTERM at 2 s\n' "$code"
show_requests > /dev/null

say "Files the runs left under their home folder (fonts and graphics caches aside)"
find "$here/home" -mindepth 1 | sed "s|^$here/home/||" \
  | grep -v -E '^\.cache$|^\.cache/(fontconfig|mesa_shader_cache|gstreamer-1\.0)' || echo "  none"
