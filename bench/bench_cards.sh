#!/bin/sh
# One ~300 MB package (2,000 files) onto three exFAT cards (exfat-fuse on loop
# images), with updatezantor-cli as a user runs it:
#   one run:  `local install FOLDER --all-media` (unpacked once, three copiers);
#   in a row: `local install FOLDER --serial S` for each card, one after the other.
# Both read every file back from the cards (the default). The ratio one run /
# in a row is printed (target <= 0.6). The machine may be busy: each round
# measures both, and the best of RUNS rounds is taken for each.
#
#   bench/bench_cards.sh [BUILD_DIR] [RUNS]
# BUILD_DIR holds bin/updatezantor-cli and bin/updatezantor-pack (default
# build/default). Needs root for the loop devices.
set -eu

BUILD=${1:-build/default}
RUNS=${2:-2}
BIN=$(cd "$BUILD/bin" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for the loop devices"
  exit 0
fi
PATH=/usr/local/sbin:/usr/sbin:/sbin:$PATH
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-cards.XXXXXX")
LOOPS=""
cleanup() {
  for n in 1 2 3; do
    mnt="$WORK/card$n"
    if mountpoint -q "$mnt" 2>/dev/null; then
      umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt" || true
    fi
  done
  sleep 0.2
  for loop in $LOOPS; do losetup -d "$loop" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir -p "$WORK/tmp" "$WORK/packages"
export TMPDIR="$WORK/tmp"

echo "building the package in $WORK ..."
python3 "$(dirname "$0")/make_package_tree.py" "$WORK/src"
printf '[VER_INFO]\r\ntitle=Bench\r\n' > "$WORK/cfg.ini"
"$BIN/updatezantor-pack" --lang en --info Bench --config "$WORK/cfg.ini" "$WORK/src" \
  "$WORK/packages/BENCH_V01.00_EN.zip"
rm -rf "$WORK/src"
echo "package: $(du -m "$WORK/packages/BENCH_V01.00_EN.zip" | cut -f1) MB"

MEDIA=""
for n in 1 2 3; do
  truncate -s 1200M "$WORK/card$n.img"
  mkfs.exfat -L "CARD$n" "$WORK/card$n.img" >/dev/null
  loop=$(losetup -f --show "$WORK/card$n.img")
  LOOPS="$LOOPS $loop"
  mkdir -p "$WORK/card$n"
  mount.exfat-fuse "$loop" "$WORK/card$n" >/dev/null 2>&1
  MEDIA="${MEDIA:+$MEDIA:}$WORK/card$n"
done
export UPDATEZANTOR_MEDIA="$MEDIA"
export LC_ALL=C

now() { date +%s.%N; }
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
# Empty cards, each with its own serial; nothing of them left in the page cache.
fresh() {
  for n in 1 2 3; do
    rm -rf "$WORK/card$n/Velmora" "$WORK/card$n/UpdateZantor.journal"
    mkdir -p "$WORK/card$n/Velmora"
    printf '[SN]\r\nSN=BENCH%04d\r\n' "$n" > "$WORK/card$n/Velmora/cfg.ini"
    sync -f "$WORK/card$n"
  done
  sync
  echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true
}
cli() { "$BIN/updatezantor-cli" local install "$WORK/packages" "$@" >/dev/null 2>"$WORK/err.txt"; }
one_run() { cli --all-media; }
in_a_row() { for n in 1 2 3; do cli --serial "BENCH000$n"; done; }
timed() {
  t0=$(now)
  "$@" || { cat "$WORK/err.txt"; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc
}

best_one=""
best_row=""
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  fresh; row=$(timed in_a_row)
  fresh; one=$(timed one_run)
  echo "round $i: three runs in a row $row s, one run onto three cards $one s" \
    "($(echo "scale=2; $one / $row" | bc)x)"
  best_row=$(min "$best_row" "$row")
  best_one=$(min "$best_one" "$one")
done
echo "best of $RUNS: in a row $best_row s, one run $best_one s"
echo "ratio one run / three in a row: $(echo "scale=3; $best_one / $best_row" | bc) (target <= 0.6)"
