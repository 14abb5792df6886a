# SPDX-License-Identifier: Apache-2.0
# Shared by the packaging tests: failing with a message, running a command as a normal user
# when the test runs as root, and checking that programs are hardened. The local stand-ins come
# from scripts/lib.sh (start_standin; their files go to DEMO_DIR, the test's own folder).
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_equal() {  # expect_equal WHAT EXPECTED ACTUAL
  [[ "$2" == "$3" ]] || fail "$1: expected"$'\n'"$2"$'\n'"got"$'\n'"$3"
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
