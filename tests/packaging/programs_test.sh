#!/usr/bin/env bash
# Every program answers --version and --help without doing anything else,
# and a bad command line ends with status 2.
#   programs_test.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No display: --help and --version of the desktop program must not need one.
unset DISPLAY WAYLAND_DISPLAY
export HOME=$work LANG=C.UTF-8

failed=0
passed=0
check() {
  if eval "$2"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1"
    failed=$((failed + 1))
  fi
}

for program in updatezantor updatezantor-cli updatezantor-pack updatezantor-server; do
  out=$("$bin/$program" --version 2>&1)
  status=$?
  check "$program --version exits 0 (got $status)" '[ $status -eq 0 ]'
  check "$program --version names the program and version: $out" \
    '[[ $out =~ ^$program\ [0-9]+\.[0-9]+ ]]'
  out=$("$bin/$program" --help 2>&1)
  status=$?
  check "$program --help exits 0 (got $status)" '[ $status -eq 0 ]'
  check "$program --help states the exit codes" '[[ $out == *"2 a bad command line"* ]]'
  # The desktop program takes Qt's options first; offscreen, so no display is needed.
  out=$(QT_QPA_PLATFORM=offscreen "$bin/$program" --no-such-option 2>&1)
  status=$?
  check "$program --no-such-option exits 2 (got $status: $out)" '[ $status -eq 2 ]'
done
out=$("$bin/updatezantor-server" --packages "$work" --accounts /nonexistent 2>&1)
status=$?
check "updatezantor-server with a missing accounts file exits 2 (got $status)" '[ $status -eq 2 ]'
out=$("$bin/updatezantor-pack" --lang en "$work" 2>&1)
status=$?
check "updatezantor-pack without --info exits 2 (got $status)" '[ $status -eq 2 ]'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
