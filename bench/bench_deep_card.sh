#!/bin/sh
# A hostile card 20,000 folders deep below one version: inventory, a local
# install of that version and its deletion must end with a clear error, each
# within a small, fixed amount of memory (target < 64 MiB of peak RSS, from
# /usr/bin/time), however deep the card goes.
#
#   bench/bench_deep_card.sh [BUILD_DIR] [DEPTH]
set -eu

BUILD=${1:-build/default}
DEPTH=${2:-20000}
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-deep.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

card=$WORK/card
version=$card/Velmora/Vehicles/BENZ/V9.50
mkdir -p "$version"
printf '[SN]\r\nSN=ZTDEEP000001\r\n' >"$card/Velmora/cfg.ini"
printf 'BM' >"$card/Velmora/Vehicles/BENZ/ICON.BMP"
printf 'diag' >"$version/diag.bin"
printf '[VER_INFO]\r\n' >"$version/cfg_EN.ini"
echo "making $DEPTH nested folders ..."
python3 - "$version" "$DEPTH" <<'PY'
import os, sys
# Relative steps: no path grows past PATH_MAX on the way down.
os.chdir(sys.argv[1])
for _ in range(int(sys.argv[2])):
    os.mkdir("d")
    os.chdir("d")
PY

# The same version as a package, to install over the deep one.
mkdir -p "$WORK/tree/Vehicles/BENZ/V9.50" "$WORK/local"
printf 'BM' >"$WORK/tree/Vehicles/BENZ/ICON.BMP"
printf 'diag new' >"$WORK/tree/Vehicles/BENZ/V9.50/diag.bin"
"$BIN/updatezantor-pack" --lang en --info Benz "$WORK/tree" "$WORK/local/BENZ_V9.50_EN.zip"

run() {
  name=$1
  shift
  status=0
  UPDATEZANTOR_MEDIA=$card HOME=$WORK XDG_CACHE_HOME=$WORK/cache XDG_DATA_HOME=$WORK/data \
    XDG_CONFIG_HOME=$WORK/config /usr/bin/time -v -o "$WORK/time.txt" \
    "$BIN/updatezantor-cli" "$@" >"$WORK/out.txt" 2>"$WORK/err.txt" || status=$?
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
  seconds=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
  echo "$name: exit $status, peak RSS $((rss / 1024)) MiB (target < 64 MiB), $seconds"
  sed 's/^/    /' "$WORK/err.txt" | head -3
}

run "inventory" inventory
run "local install" local install "$WORK/local" --quiet
run "delete" delete --yes benz/V9.50/EN
