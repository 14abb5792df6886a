# Shared by the packaging tests: failing with a message, the local stand-ins, and running a
# command as a normal user when the test runs as root.
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_equal() {  # expect_equal WHAT EXPECTED ACTUAL
  [[ "$2" == "$3" ]] || fail "$1: expected"$'\n'"$2"$'\n'"got"$'\n'"$3"
}

# start_standin OUT_FILE SCRIPT [ARGS...]: starts standins/SCRIPT on 127.0.0.1 at a free port
# (stopped when the test ends); sets STANDIN_PORT.
standin_pids=()
stop_standins() { [[ ${#standin_pids[@]} -eq 0 ]] || kill "${standin_pids[@]}" 2> /dev/null || true; }
start_standin() {
  local out="$1" script="$2"
  shift 2
  python3 -u "$PACKAGING_TEST_SOURCE/standins/$script" --port 0 "$@" > "$out" 2>&1 &
  standin_pids+=("$!")
  local i
  for i in $(seq 100); do
    STANDIN_PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out")
    [[ -n "$STANDIN_PORT" ]] && return 0
    sleep 0.1
  done
  fail "stand-in $script did not start: $(cat "$out")"
}

# as_user COMMAND...: runs COMMAND as an unprivileged user (nobody) when root runs the test, with
# no supplementary groups; as the test's own user otherwise.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- \
      env PATH=/usr/bin:/bin "$@"
  else
    "$@"
  fi
}
user_owns() {  # user_owns PATH...: hands PATH over to the user as_user runs as
  if [[ $(id -u) -eq 0 ]]; then chown -R nobody:nogroup "$@"; fi
}

# check_hardened FILE...: each ELF file is linked with full RELRO and bind-now, each program is
# position-independent and calls the stack protector's check, and the fortified variants of the
# C library's functions (which only builds with FORTIFY call) are in use.
check_hardened() {
  local file dynamic symbols fortified=""
  for file in "$@"; do
    dynamic="$(readelf -dW "$file")" symbols="$(nm -D "$file")"
    readelf -lW "$file" | grep GNU_RELRO > /dev/null || fail "$file: no RELRO"
    grep -q 'FLAGS.*BIND_NOW' <<< "$dynamic" || fail "$file: not linked with bind-now"
    if [[ "$file" != *.so* ]]; then
      grep -q 'FLAGS_1.*PIE' <<< "$dynamic" || fail "$file: not position-independent"
      grep -q ' U __stack_chk_fail' <<< "$symbols" || fail "$file: no stack protector"
    fi
    ! grep -qE ' U __[a-z0-9_]+_chk(@|$)' <<< "$symbols" || fortified=yes
  done
  [[ -n "$fortified" ]] || fail "no fortified calls in $*"
}
