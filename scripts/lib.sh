# SPDX-License-Identifier: Apache-2.0
# Shared by scripts/demo and its parts in scripts/demo.d: where things are, and local stand-ins
# that stop when the demo ends.
SOURCE_DIR="${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$SOURCE_DIR/build}"
DEMO_DIR="${DEMO_DIR:-$BUILD_DIR/demo}"
# The demo runs the installed programs: scripts/demo installs the build here (cmake --install);
# INSTALL_FOLDER is the browser's installation folder in that tree.
STAGE_DIR="${STAGE_DIR:-$BUILD_DIR/staging}"
INSTALL_FOLDER="${INSTALL_FOLDER:-$STAGE_DIR/lib/pelmo}"
mkdir -p "$DEMO_DIR"

_standin_pids=()
_stop_standins() {
  local pid
  for pid in "${_standin_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap _stop_standins EXIT

# start_standin NAME SCRIPT [ARGS...]: starts standins/SCRIPT on 127.0.0.1 at a free port,
# logging its requests to $DEMO_DIR/NAME.log; sets STANDIN_PORT.
start_standin() {
  local name="$1" script="$2"
  shift 2
  local out="$DEMO_DIR/$name.out"
  : > "$DEMO_DIR/$name.log"
  python3 -u "$SOURCE_DIR/standins/$script" --port 0 --log "$DEMO_DIR/$name.log" "$@" > "$out" 2>&1 &
  _standin_pids+=("$!")
  local i
  for i in $(seq 100); do
    STANDIN_PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out")
    [[ -n "$STANDIN_PORT" ]] && return 0
    sleep 0.1
  done
  echo "stand-in $script did not start:" >&2
  cat "$out" >&2
  return 1
}

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# start_xvfb NAME [XVFB_ARGS...]: starts a private X server that picks a free display number,
# stopped when the demo ends; sets XVFB_DISPLAY (such as ":93"). Its errors go to
# $DEMO_DIR/NAME.xvfb.err and are shown when it does not start.
start_xvfb() {
  local name="$1"
  shift
  local number_file="$DEMO_DIR/$name.display" errors="$DEMO_DIR/$name.xvfb.err"
  : > "$number_file"
  Xvfb -displayfd 3 -nolisten tcp -noreset "$@" 3> "$number_file" 2> "$errors" &
  _standin_pids+=("$!")
  local i
  for i in $(seq 100); do
    [[ -s "$number_file" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$number_file" ]]; then
    echo "Xvfb did not start:" >&2
    cat "$errors" >&2
    return 1
  fi
  XVFB_DISPLAY=":$(head -n1 "$number_file")"
}

# The benchmarks' previous build: the commit REF, Release, made once into
# $BUILD_DIR/previous-COMMIT/build (all benchmarks share it); builds the targets named and prints
# that build folder. Fails when REF is not in this checkout or does not build.
previous_build() {
  local ref="$1"
  shift
  local commit dir
  commit="$(git -C "$SOURCE_DIR" rev-parse --verify -q "$ref^{commit}")" || return 1
  dir="$BUILD_DIR/previous-${commit:0:12}"
  if [[ ! -f "$dir/build/build.ninja" ]]; then
    rm -rf "$dir" && mkdir -p "$dir/source" &&
      git -C "$SOURCE_DIR" archive "$commit" | tar -x -C "$dir/source" &&
      cmake -S "$dir/source" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null ||
      return 1
  fi
  cmake --build "$dir/build" --target "$@" -j 2 >/dev/null || return 1
  echo "$dir/build"
}
