#!/bin/sh
# One ~300 MB package (2,000 files) onto three exFAT cards (exfat-fuse on loop
# images), with updatezantor-cli as a user runs it:
#   one run:  `local install FOLDER --all-media` (unpacked once, three copiers);
#   in a row: `local install FOLDER --serial S` for each card, one after the other.
# Both read every file back from the cards (the default). The ratio one run /
# in a row is printed (target <= 0.6). The machine may be busy: each round
# measures both, and the best of RUNS rounds is taken for each.
#
# With `throttled`, each card is held at a class-10 card's speed by its own
# updatezantor-flipfs (CARD_WRITE, CARD_READ: 20 MB/s write, 80 MB/s read),
# and the run onto three cards is set against one card alone (target <= 1.05).
#
#   bench/bench_cards.sh [BUILD_DIR] [RUNS] [throttled]
# BUILD_DIR holds bin/updatezantor-cli and bin/updatezantor-pack (default
# build/default). Needs root for the loop devices.
set -eu

BUILD=${1:-build/default}
RUNS=${2:-2}
MODE=${3:-}
CARD_WRITE=${CARD_WRITE:-20000000}
CARD_READ=${CARD_READ:-80000000}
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
  for n in 1 2 3; do
    if mountpoint -q "$WORK/throttled$n" 2>/dev/null; then umount "$WORK/throttled$n" || umount -l "$WORK/throttled$n"; fi
  done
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
  mkdir -p "$WORK/back$n"
  image="$WORK/back$n/card.img"
  truncate -s 1200M "$image"
  mkfs.exfat -L "CARD$n" "$image" >/dev/null
  if [ "$MODE" = throttled ]; then
    mkdir -p "$WORK/throttled$n"
    "$BIN/updatezantor-flipfs" "$WORK/back$n" "$WORK/throttled$n" \
      --write-rate "$CARD_WRITE" --read-rate "$CARD_READ"
    image="$WORK/throttled$n/card.img"
  fi
  loop=$(losetup -f --show "$image")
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
  echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true
}
cli() { "$BIN/updatezantor-cli" local install "$WORK/packages" "$@" >/dev/null 2>"$WORK/err.txt"; }
one_run() { cli --all-media; }
one_card() { cli --serial BENCH0001; }
in_a_row() { for n in 1 2 3; do cli --serial "BENCH000$n"; done; }
timed() {
  t0=$(now)
  "$@" || { cat "$WORK/err.txt"; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc
}

if [ "$MODE" = throttled ]; then
  echo "cards at $((CARD_WRITE / 1000000)) MB/s write, $((CARD_READ / 1000000)) MB/s read"
  best_one=""
  best_alone=""
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    i=$((i + 1))
    fresh; alone=$(timed one_card)
    fresh; one=$(timed one_run)
    echo "round $i: one card alone $alone s, one run onto three cards $one s" \
      "($(echo "scale=2; $one / $alone" | bc)x)"
    best_alone=$(min "$best_alone" "$alone")
    best_one=$(min "$best_one" "$one")
  done
  echo "ratio three cards / one card: $(echo "scale=3; $best_one / $best_alone" | bc) (target <= 1.05)"
  exit 0
fi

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
