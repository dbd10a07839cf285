#!/usr/bin/env bash
# The bash completion of updatezantor-cli, driven the way bash drives it:
# COMP_WORDS and COMP_CWORD set, the completion function called, COMPREPLY read.
#   completion_test.sh COMPLETION_FILE PROGRAM
set -uo pipefail
completion=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two cards connected.
for serial in ZT2024000815 ZT2024000816; do
  mkdir -p "$work/$serial/Velmora"
  printf '[SN]\r\nSN=%s\r\n' "$serial" >"$work/$serial/Velmora/cfg.ini"
done
export UPDATEZANTOR_MEDIA=$work/ZT2024000815:$work/ZT2024000816
export HOME=$work LANG=C.UTF-8

source /usr/share/bash-completion/bash_completion
source "$completion"

failed=0
passed=0
# complete "WORDS..." -> the sorted candidates, one line
complete_line() {
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _updatezantor_cli
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: updatezantor-cli $* <TAB>: expected \"$want\", got \"$got\""
    failed=$((failed + 1))
  fi
}
expect_has() {
  local want=$1
  shift
  local got
  got=" $(complete_line "$@") "
  if [[ $got == *" $want "* ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL: updatezantor-cli $* <TAB>: \"$want\" not among \"$got\""
    failed=$((failed + 1))
  fi
}

expect "ZT2024000815 ZT2024000816" inventory --serial ""
expect "ZT2024000816" eject --serial ZT2024000816
expect "ZT2024000815 ZT2024000816" local install --serial ""
expect "local" lo
expect "install scan" local ""
expect "check update" online ""
expect_has "--all-media" online update --all
expect_has "--serial" delete --
expect_has "--version" --
expect_has "--json" --
expect "" media --watch ""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
