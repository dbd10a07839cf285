#!/bin/sh
# An online update of one ~300 MB package (2,000 files) from updatezantor-server
# on 127.0.0.1, sending at a workshop line's speed (`--fault trickle=`), onto
# an exFAT card held at a class-10 card's speed by updatezantor-flipfs (20 MB/s
# write, 80 MB/s read) under exfat-fuse, with `updatezantor-cli online update`
# as a user runs it (read-back included).
#
# The limit of such a run: the download and the card's writing overlapped,
# then the read-back, i.e. max(bytes / line rate, bytes written / write rate)
# + bytes read / read rate, the card's bytes from the loop device's own
# counts. Each round prints the run against it (target <= 1.15), and against
# the serial form (download, then write, then read back) for comparison.
#
#   bench/bench_online_card.sh [BUILD_DIR] [RUNS]
# LINE_RATE, CARD_WRITE and CARD_READ (bytes a second) change the rates.
# Needs root (loop device, FUSE).
set -eu

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
. "$BENCH_DIR/online_bench_setup.sh"
online_bench_start "$@" || exit 0
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-online.XXXXXX")
MNT="$WORK/mnt"
LOOP=""
THROTTLE=""
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  if [ -n "$LOOP" ]; then
    umount "$MNT" 2>/dev/null || fusermount -u "$MNT" 2>/dev/null || umount -l "$MNT" || true
    sleep 0.2
    losetup -d "$LOOP" 2>/dev/null || true
  fi
  if [ -n "$THROTTLE" ]; then umount "$THROTTLE" 2>/dev/null || umount -l "$THROTTLE" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
online_bench_setup
echo "package: $((BYTES / 1000000)) MB, line $((LINE_RATE / 1000000)) MB/s," \
  "card $((CARD_WRITE / 1000000)) MB/s write, $((CARD_READ / 1000000)) MB/s read"

mkdir -p "$WORK/back" "$WORK/throttled" "$MNT"
truncate -s 1200M "$WORK/back/card.img"
mkfs.exfat -L BENCH "$WORK/back/card.img" >/dev/null
"$BIN/updatezantor-flipfs" "$WORK/back" "$WORK/throttled" \
  --write-rate "$CARD_WRITE" --read-rate "$CARD_READ"
THROTTLE="$WORK/throttled"
LOOP=$(losetup -f --show "$WORK/throttled/card.img")
mount.exfat-fuse "$LOOP" "$MNT" >/dev/null 2>&1
export UPDATEZANTOR_MEDIA="$MNT"

now() { date +%s.%N; }
loop_sectors() { awk '{ print $3, $7 }' "/sys/block/$(basename "$LOOP")/stat"; }
fresh() {
  rm -rf "$MNT/Velmora" "$MNT/UpdateZantor.journal" "$XDG_CACHE_HOME"
  mkdir -p "$MNT/Velmora"
  printf '[SN]\r\nSN=BENCH0001\r\n[CFG_INFO]\r\nlanguage=en\r\n' > "$MNT/Velmora/cfg.ini"
  sync -f "$MNT"
  blockdev --flushbufs "$LOOP"
}

i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  fresh
  set -- $(loop_sectors); r0=$1; w0=$2
  t0=$(now)
  echo benchpass | "$BIN/updatezantor-cli" online update --user bench --password-stdin bench:en \
    >"$WORK/out.txt" 2>"$WORK/err.txt" || { cat "$WORK/out.txt" "$WORK/err.txt"; exit 1; }
  t1=$(now)
  [ -f "$MNT/Velmora/Vehicles/Bench/V01.00/diag.bin" ] || { echo "not installed" >&2; exit 1; }
  set -- $(loop_sectors)
  written=$(( ($2 - w0) * 512 ))
  read=$(( ($1 - r0) * 512 ))
  ours=$(echo "$t1 - $t0" | bc)
  download=$(echo "scale=3; $BYTES / $LINE_RATE" | bc)
  write=$(echo "scale=3; $written / $CARD_WRITE" | bc)
  check=$(echo "scale=3; $read / $CARD_READ" | bc)
  limit=$(echo "$download $write $check" | awk '{ printf "%.3f", ($1 > $2 ? $1 : $2) + $3 }')
  serial=$(echo "scale=3; $download + $write + $check" | bc)
  echo "round $i: ours $ours s; the card: $((written / 1048576)) MiB written, $((read / 1048576)) MiB read"
  echo "  limit (overlapped) $limit s: ours $(echo "scale=2; $ours / $limit" | bc)x of it (target <= 1.15)"
  echo "  download, write, read back in turn: $serial s, ours $(echo "scale=2; $ours / $serial" | bc)x of it"
done
