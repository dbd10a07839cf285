#!/bin/sh
# Installs a ~300 MB package of 2,000 files (half random, half text) with our
# installer and compares the wall time with baselines measured in the same run:
#   base:      `bsdtar -xf` into a folder, `cp -r` onto the medium, `sync -f`;
#   base+read: the same, then every file on the medium read back (CRC-32)
#              after dropping its cached pages, as our read-back does.
# Ours without read-back (--no-verify) against base (target <= 0.8), ours with
# it against base+read (target <= 0.9), and our peak memory (target < 32 MiB).
#
# folder: onto a folder of the same disk.
# exfat: onto an exFAT medium (exfat-fuse on a loop image; needs root).
# card: onto the same exFAT image held at a class-10 card's speed (20 MB/s
#   write, 80 MB/s read; CARD_WRITE and CARD_READ in bytes a second change
#   them) by updatezantor-flipfs under the loop device. Each verified run is
#   also set against the card's limit: the bytes that reached the card over
#   the write rate plus the bytes read from it over the read rate (target
#   <= 1.05), from the loop device's own counts.
# The machine may be busy: every ratio compares runs of the same round; the
# median of the rounds' ratios and their spread are printed, and the ratio of
# the best times of RUNS rounds beside them.
#
#   bench/bench_install.sh [BUILD_DIR] [RUNS] [folder|exfat|card|all]
# BUILD_DIR holds bin/bench_install and bin/updatezantor-pack (default build/default).
set -eu


BUILD=${1:-build/default}
RUNS=${2:-3}
MEDIUM=${3:-all}
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-install.XXXXXX")
MNT="$WORK/mnt"
LOOP=""
THROTTLE=""
CARD_WRITE=${CARD_WRITE:-20000000}
CARD_READ=${CARD_READ:-80000000}
cleanup() {
  if [ -n "$LOOP" ]; then
    umount "$MNT" 2>/dev/null || fusermount -u "$MNT" 2>/dev/null || umount -l "$MNT" || true
    sleep 0.2
    losetup -d "$LOOP" 2>/dev/null || true
  fi
  if [ -n "$THROTTLE" ]; then
    umount "$THROTTLE" 2>/dev/null || umount -l "$THROTTLE" || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
# Staging folders (ours and the baseline's) on the same disk.
mkdir -p "$WORK/tmp"
export TMPDIR="$WORK/tmp"

echo "building the package in $WORK ..."
python3 "$(dirname "$0")/make_package_tree.py" "$WORK/src"
printf '[VER_INFO]\r\ntitle=Bench\r\n' > "$WORK/cfg.ini"
"$BIN/updatezantor-pack" --lang en --info Bench --config "$WORK/cfg.ini" "$WORK/src" "$WORK/BENCH_V01.00_EN.zip"
rm -rf "$WORK/src"
PKG="$WORK/BENCH_V01.00_EN.zip"
echo "package: $(du -m "$PKG" | cut -f1) MB"

now() { date +%s.%N; }
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
# median FILE: the median of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -n "$1" | sed -n '1p;$p' | paste -sd- -; }

# The loop device's sectors read and written so far ("READ WRITTEN").
loop_sectors() { awk '{ print $3, $7 }' "/sys/block/$(basename "$LOOP")/stat"; }

read_back() {
  python3 - "$1" <<'PY'
import os, sys, zlib
for root, _, names in os.walk(sys.argv[1]):
    for name in names:
        fd = os.open(os.path.join(root, name), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        crc = 0
        while True:
            block = os.read(fd, 1 << 20)
            if not block:
                break
            crc = zlib.crc32(block, crc)
        os.close(fd)
PY
}

# measure NAME MEDIUM_ROOT: RUNS rounds of the four runs onto MEDIUM_ROOT/Velmora.
measure() {
  name=$1
  root=$2
  fresh() {
    rm -rf "$root/Velmora" "$WORK/stage"
    mkdir -p "$root/Velmora" "$WORK/stage"
    sync -f "$root"
    sync -f "$WORK"
  }
  timed() {
    t0=$(now)
    "$@"
    t1=$(now)
    echo "$t1 - $t0" | bc
  }
  baseline() {
    bsdtar -xf "$PKG" -C "$WORK/stage" && cp -r "$WORK/stage/." "$root/Velmora" && sync -f "$root"
    rm -rf "$WORK/stage"
    if [ "${1:-}" = read ]; then
      # exfat-fuse reads through the loop device's cache: drop it too, as our
      # read-back does, or the baseline reads RAM.
      if [ -n "$LOOP" ]; then blockdev --flushbufs "$LOOP"; fi
      read_back "$root/Velmora"
    fi
  }
  ours() {
    /usr/bin/time -v -o "$WORK/time.txt" "$BIN/bench_install" "$PKG" "$root/Velmora" "$@" >/dev/null
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt" >>"$WORK/rss.txt"
  }
  echo "== $name"
  best_base=""
  best_read=""
  best_plain=""
  best_verify=""
  : >"$WORK/rss.txt"
  : >"$WORK/plain.txt"
  : >"$WORK/verify.txt"
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    i=$((i + 1))
    fresh; base=$(timed baseline)
    fresh; read=$(timed baseline read)
    fresh; plain=$(timed ours --no-verify)
    fresh
    if [ -n "$THROTTLE" ]; then set -- $(loop_sectors); r0=$1; w0=$2; fi
    verify=$(timed ours)
    echo "round $i: base $base s, base+read $read s, ours --no-verify $plain s" \
      "($(echo "scale=2; $plain / $base" | bc)x), ours verified $verify s" \
      "($(echo "scale=2; $verify / $read" | bc)x)"
    if [ -n "$THROTTLE" ]; then
      set -- $(loop_sectors)
      limit=$(echo "scale=3; ($2 - $w0) * 512 / $CARD_WRITE + ($1 - $r0) * 512 / $CARD_READ" | bc)
      echo "  the card: $((($2 - w0) / 2048)) MiB written, $((($1 - r0) / 2048)) MiB read;" \
        "its limit $limit s, ours $(echo "scale=3; $verify / $limit" | bc)x of it (target <= 1.05)"
    fi
    echo "scale=3; $plain / $base" | bc >>"$WORK/plain.txt"
    echo "scale=3; $verify / $read" | bc >>"$WORK/verify.txt"
    best_base=$(min "$best_base" "$base")
    best_read=$(min "$best_read" "$read")
    best_plain=$(min "$best_plain" "$plain")
    best_verify=$(min "$best_verify" "$verify")
  done
  echo "best of $RUNS: base $best_base s, base+read $best_read s, ours $best_plain s" \
    "without read-back, $best_verify s with it"
  echo "ratio without read-back: median $(median "$WORK/plain.txt")," \
    "spread $(spread "$WORK/plain.txt"), of the best times" \
    "$(echo "scale=3; $best_plain / $best_base" | bc) (target <= 0.8)"
  echo "ratio with read-back:    median $(median "$WORK/verify.txt")," \
    "spread $(spread "$WORK/verify.txt"), of the best times" \
    "$(echo "scale=3; $best_verify / $best_read" | bc) (target <= 0.9)"
  rss=$(sort -n "$WORK/rss.txt" | tail -1)
  echo "peak RSS: $((rss / 1024)) MiB (target < 32 MiB)"
  fresh
  # The installer copies files while it still unpacks: these are the parts
  # run one after the other, to show where the time goes.
  echo "our phases, one after the other (the install overlaps extract and copy):"
  "$BIN/bench_install" "$PKG" "$root/Velmora" --phases
}

if [ "$MEDIUM" = folder ] || [ "$MEDIUM" = all ]; then
  mkdir -p "$WORK/dest"
  measure "onto a folder of the same disk" "$WORK/dest"
fi

if [ "$MEDIUM" = card ] || [ "$MEDIUM" = all ]; then
  if [ "$(id -u)" -ne 0 ] || [ ! -x "$BIN/updatezantor-flipfs" ]; then
    echo "card skipped: needs root and $BIN/updatezantor-flipfs"
  else
    PATH=/usr/local/sbin:/usr/sbin:/sbin:$PATH
    mkdir -p "$WORK/back" "$WORK/throttled" "$MNT"
    truncate -s 1200M "$WORK/back/card.img"
    mkfs.exfat -L BENCH "$WORK/back/card.img" >/dev/null
    "$BIN/updatezantor-flipfs" "$WORK/back" "$WORK/throttled" \
      --write-rate "$CARD_WRITE" --read-rate "$CARD_READ"
    THROTTLE="$WORK/throttled"
    LOOP=$(losetup -f --show "$WORK/throttled/card.img")
    mount.exfat-fuse "$LOOP" "$MNT" >/dev/null 2>&1
    measure "onto a card at $((CARD_WRITE / 1000000)) MB/s write, $((CARD_READ / 1000000)) MB/s read (exFAT, exfat-fuse)" "$MNT"
    umount "$MNT" 2>/dev/null || fusermount -u "$MNT"
    losetup -d "$LOOP"
    LOOP=""
    umount "$THROTTLE"
    THROTTLE=""
  fi
fi

if [ "$MEDIUM" = exfat ] || [ "$MEDIUM" = all ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "exfat skipped: needs root for the loop device"
    exit 0
  fi
  PATH=/usr/local/sbin:/usr/sbin:/sbin:$PATH
  truncate -s 1200M "$WORK/card.img"
  mkfs.exfat -L BENCH "$WORK/card.img" >/dev/null
  LOOP=$(losetup -f --show "$WORK/card.img")
  mkdir -p "$MNT"
  mount.exfat-fuse "$LOOP" "$MNT" >/dev/null 2>&1
  measure "onto an exFAT medium (exfat-fuse on a loop image)" "$MNT"
fi
