#!/bin/sh
# An online update of one ~300 MB package (2,000 files) onto three exFAT cards
# at once (`updatezantor-cli online update --all-media`) against the same
# update onto one card alone, from updatezantor-server on 127.0.0.1 sending
# at a workshop line's speed (`--fault trickle=`), each card held at a
# class-10 card's speed by its own updatezantor-flipfs (20 MB/s write,
# 80 MB/s read) under exfat-fuse on a loop device. Every run starts with an
# empty DownLoad folder, so each downloads the package: the three cards share
# one download (the server's log is counted) and install side by side.
# Printed: the ratio three cards / one card (target <= 1.05), best of RUNS
# rounds each, and for comparison the three cards updated one after another
# (`--serial` each; the later ones use the first one's download).
#
#   bench/bench_online_cards.sh [BUILD_DIR] [RUNS]
# LINE_RATE, CARD_WRITE and CARD_READ (bytes a second) change the rates.
# Needs root (loop devices, FUSE); run it as
#   unshare -m --propagation private bench/bench_online_cards.sh
set -eu

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
. "$BENCH_DIR/online_bench_setup.sh"
online_bench_start "$@" || exit 0
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-online-cards.XXXXXX")
LOOPS=""
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  for n in 1 2 3; do
    mnt="$WORK/card$n"
    if mountpoint -q "$mnt" 2>/dev/null; then
      umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt" || true
    fi
  done
  sleep 0.2
  for loop in $LOOPS; do losetup -d "$loop" 2>/dev/null || true; done
  for n in 1 2 3; do
    if mountpoint -q "$WORK/throttled$n" 2>/dev/null; then
      umount "$WORK/throttled$n" 2>/dev/null || umount -l "$WORK/throttled$n" || true
    fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
online_bench_setup
echo "package: $((BYTES / 1000000)) MB, line $((LINE_RATE / 1000000)) MB/s," \
  "cards $((CARD_WRITE / 1000000)) MB/s write, $((CARD_READ / 1000000)) MB/s read"

ALL=""
for n in 1 2 3; do
  mkdir -p "$WORK/back$n" "$WORK/throttled$n" "$WORK/card$n"
  truncate -s 1200M "$WORK/back$n/card.img"
  mkfs.exfat -L "CARD$n" "$WORK/back$n/card.img" >/dev/null
  "$BIN/updatezantor-flipfs" "$WORK/back$n" "$WORK/throttled$n" \
    --write-rate "$CARD_WRITE" --read-rate "$CARD_READ"
  loop=$(losetup -f --show "$WORK/throttled$n/card.img")
  LOOPS="$LOOPS $loop"
  mount.exfat-fuse "$loop" "$WORK/card$n" >/dev/null 2>&1
  ALL="${ALL:+$ALL:}$WORK/card$n"
done

now() { date +%s.%N; }
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
# Empty cards, each with its own serial, an empty DownLoad folder, and
# nothing of either left in the page cache.
fresh() {
  rm -rf "$XDG_CACHE_HOME"
  for n in 1 2 3; do
    rm -rf "$WORK/card$n/Velmora" "$WORK/card$n/UpdateZantor.journal"
    mkdir -p "$WORK/card$n/Velmora"
    printf '[SN]\r\nSN=BENCH%04d\r\n[CFG_INFO]\r\nlanguage=en\r\n' "$n" > "$WORK/card$n/Velmora/cfg.ini"
    sync -f "$WORK/card$n"
  done
  sync
  echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true
}
update() {
  echo benchpass | "$BIN/updatezantor-cli" online update --user bench --password-stdin bench:en \
    "$@" >"$WORK/out.txt" 2>"$WORK/err.txt" || { cat "$WORK/out.txt" "$WORK/err.txt" >&2; exit 1; }
}
one_card() { UPDATEZANTOR_MEDIA="$WORK/card1" update; }
three_cards() { UPDATEZANTOR_MEDIA="$ALL" update --all-media; }
in_a_row() { for n in 1 2 3; do UPDATEZANTOR_MEDIA="$WORK/card$n" update; done; }
installed() {
  for n in $1; do
    [ -f "$WORK/card$n/Velmora/Vehicles/Bench/V01.00/diag.bin" ] || {
      echo "card $n: not installed" >&2
      exit 1
    }
  done
}
fetched() { grep -c '200 download bench_V01.00_EN.Zip' "$WORK/server.log" || true; }
timed() {
  t0=$(now)
  "$@"
  t1=$(now)
  echo "$t1 - $t0" | bc
}

best_one=""
best_three=""
best_row=""
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  fresh; alone=$(timed one_card); installed 1
  fresh; before=$(fetched); three=$(timed three_cards); installed "1 2 3"
  downloads=$(($(fetched) - before))
  fresh; row=$(timed in_a_row); installed "1 2 3"
  echo "round $i: one card $alone s, three cards at once $three s" \
    "($(echo "scale=2; $three / $alone" | bc)x, $downloads download), one after another $row s"
  [ "$downloads" -eq 1 ] || { echo "three cards fetched the package $downloads times" >&2; exit 1; }
  best_one=$(min "$best_one" "$alone")
  best_three=$(min "$best_three" "$three")
  best_row=$(min "$best_row" "$row")
done
echo "best of $RUNS: one card $best_one s, three at once $best_three s, one after another $best_row s"
echo "ratio three cards at once / one card: $(echo "scale=3; $best_three / $best_one" | bc)" \
  "(target <= 1.05)"
