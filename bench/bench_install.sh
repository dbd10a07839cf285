#!/bin/sh
# Installs a ~300 MB package of 2,000 files (half random, half text) with our
# installer and compares the wall time with `bsdtar -xf` into a folder, then
# `cp -r` onto the destination and `sync -f` of it, measured in the same run.
#
# folder: onto a folder of the same disk. Prints the ratio and our peak
#   memory (target: ratio <= 1.0, RSS < 32 MB), and the CPU seconds of both,
#   which stay meaningful on a busy machine.
# exfat: onto an exFAT medium (exfat-fuse on a loop image; needs root), once
#   without the read-back check (target: ratio <= 0.9) and once with it
#   (target: ratio <= 1.15).
#
#   bench/bench_install.sh [BUILD_DIR] [RUNS] [folder|exfat|all]
# BUILD_DIR holds bin/bench_install and bin/updatezantor-pack (default build/default).
set -eu


BUILD=${1:-build/default}
RUNS=${2:-3}
MEDIUM=${3:-all}
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-install.XXXXXX")
MNT="$WORK/mnt"
LOOP=""
cleanup() {
  if [ -n "$LOOP" ]; then
    umount "$MNT" 2>/dev/null || fusermount -u "$MNT" 2>/dev/null || umount -l "$MNT" || true
    sleep 0.2
    losetup -d "$LOOP" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
# Staging folders (ours and the baseline's) on the same disk.
mkdir -p "$WORK/tmp"
export TMPDIR="$WORK/tmp"

echo "building the package in $WORK ..."
python3 - "$WORK/src" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ["engine", "sensor", "value=", "12.5", "[SECTION]", "brake", "ABS", "fault",
         "P0301", "code", "voltage", "ECU", "title=", "\r\n", "0x7E0", "DTC"]
text = " ".join(rnd.choice(words) for _ in range(400000)).encode()
total = 0
for i in range(2000):
    folder = os.path.join(root, "Vehicles", "CAR%02d" % (i % 40), "V%02d.00" % (i % 3))
    os.makedirs(folder, exist_ok=True)
    size = rnd.randint(20000, 280000)
    if i % 2:
        data = os.urandom(size)
    else:
        at = rnd.randint(0, len(text) - size - 1)
        data = text[at:at + size]
    name = "diag.bin" if i < 120 else "file%04d.%s" % (i, "bin" if i % 2 else "txt")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    total += size
print("%d files, %.1f MB" % (2000, total / 1e6))
PY
printf '[VER_INFO]\r\ntitle=Bench\r\n' > "$WORK/cfg.ini"
"$BIN/updatezantor-pack" --lang en --info Bench --config "$WORK/cfg.ini" "$WORK/src" "$WORK/BENCH_V01.00_EN.zip"
rm -rf "$WORK/src"
PKG="$WORK/BENCH_V01.00_EN.zip"
echo "package: $(du -m "$PKG" | cut -f1) MB"

now() { date +%s.%N; }
fresh() {
  rm -rf "$WORK/dest" "$WORK/stage"
  mkdir -p "$WORK/dest/Velmora" "$WORK/stage"
  sync -f "$WORK"
}

if [ "$MEDIUM" = folder ] || [ "$MEDIUM" = all ]; then
echo "== onto a folder of the same disk"
best_ours=""
best_base=""
rss=""
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  fresh
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$WORK/base.txt" sh -c \
    'bsdtar -xf "$1" -C "$2/stage" && cp -r "$2/stage/." "$2/dest/Velmora" && sync -f "$2/dest"' \
    sh "$PKG" "$WORK"
  t1=$(now)
  base=$(echo "$t1 - $t0" | bc)
  base_cpu=$(awk '{print $1 + $2}' "$WORK/base.txt")

  fresh
  t0=$(now)
  /usr/bin/time -v -o "$WORK/time.txt" "$BIN/bench_install" "$PKG" "$WORK/dest/Velmora" --no-verify \
    >/dev/null
  t1=$(now)
  ours=$(echo "$t1 - $t0" | bc)
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
  user=$(sed -n 's/.*User time (seconds): //p' "$WORK/time.txt")
  sys=$(sed -n 's/.*System time (seconds): //p' "$WORK/time.txt")
  ours_cpu=$(echo "$user + $sys" | bc)
  echo "run $i: baseline $base s (cpu $base_cpu s), ours $ours s (cpu $ours_cpu s), peak RSS $kb KiB"
  if [ -z "$best_base" ] || [ "$(echo "$base < $best_base" | bc)" = 1 ]; then best_base=$base; fi
  if [ -z "$best_ours" ] || [ "$(echo "$ours < $best_ours" | bc)" = 1 ]; then best_ours=$ours; fi
  if [ -z "$rss" ] || [ "$kb" -gt "$rss" ]; then rss=$kb; fi
done

echo "best of $RUNS: baseline (bsdtar -xf + cp -r + sync -f) $best_base s, ours $best_ours s"
echo "ratio ours/baseline: $(echo "scale=3; $best_ours / $best_base" | bc) (target <= 1.0)"
echo "peak RSS: $((rss / 1024)) MiB (target < 32 MiB)"

fresh
echo "our phases:"
"$BIN/bench_install" "$PKG" "$WORK/dest/Velmora" --phases
fresh
echo "baseline phases:"
t0=$(now); bsdtar -xf "$PKG" -C "$WORK/stage"; t1=$(now)
cp -r "$WORK/stage/." "$WORK/dest/Velmora"; t2=$(now)
sync -f "$WORK/dest"; t3=$(now)
echo "bsdtar  $(echo "$t1 - $t0" | bc) s"
echo "cp -r   $(echo "$t2 - $t1" | bc) s"
echo "sync -f $(echo "$t3 - $t2" | bc) s"
fi

if [ "$MEDIUM" = exfat ] || [ "$MEDIUM" = all ]; then
echo "== onto an exFAT medium (exfat-fuse on a loop image)"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for the loop device"
  exit 0
fi
PATH=/usr/local/sbin:/usr/sbin:/sbin:$PATH
truncate -s 1200M "$WORK/card.img"
mkfs.exfat -L BENCH "$WORK/card.img" >/dev/null
LOOP=$(losetup -f --show "$WORK/card.img")
mkdir -p "$MNT"
mount.exfat-fuse "$LOOP" "$MNT" >/dev/null 2>&1
fresh_card() {
  rm -rf "$MNT/Velmora" "$WORK/stage"
  mkdir -p "$MNT/Velmora" "$WORK/stage"
  sync -f "$MNT"
  sync -f "$WORK"
}
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
best_base=""
best_plain=""
best_verify=""
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  fresh_card
  t0=$(now)
  sh -c 'bsdtar -xf "$1" -C "$2/stage" && cp -r "$2/stage/." "$3/Velmora" && sync -f "$3"' \
    sh "$PKG" "$WORK" "$MNT"
  t1=$(now)
  base=$(echo "$t1 - $t0" | bc)
  rm -rf "$WORK/stage"

  fresh_card
  t0=$(now)
  "$BIN/bench_install" "$PKG" "$MNT/Velmora" --no-verify >/dev/null
  t1=$(now)
  plain=$(echo "$t1 - $t0" | bc)

  fresh_card
  t0=$(now)
  "$BIN/bench_install" "$PKG" "$MNT/Velmora" >/dev/null
  t1=$(now)
  verify=$(echo "$t1 - $t0" | bc)
  echo "run $i: baseline $base s, ours without verification $plain s, with verification $verify s"
  best_base=$(min "$best_base" "$base")
  best_plain=$(min "$best_plain" "$plain")
  best_verify=$(min "$best_verify" "$verify")
done
echo "best of $RUNS: baseline (bsdtar -xf + cp -r + sync -f) $best_base s," \
  "ours $best_plain s without verification, $best_verify s with it"
echo "ratio without verification: $(echo "scale=3; $best_plain / $best_base" | bc) (target <= 0.9)"
echo "ratio with verification:    $(echo "scale=3; $best_verify / $best_base" | bc) (target <= 1.15)"
fresh_card
echo "our phases on exFAT:"
"$BIN/bench_install" "$PKG" "$MNT/Velmora" --phases
fresh_card
echo "baseline phases on exFAT:"
t0=$(now); bsdtar -xf "$PKG" -C "$WORK/stage"; t1=$(now)
cp -r "$WORK/stage/." "$MNT/Velmora"; t2=$(now)
sync -f "$MNT"; t3=$(now)
echo "bsdtar  $(echo "$t1 - $t0" | bc) s"
echo "cp -r   $(echo "$t2 - $t1" | bc) s"
echo "sync -f $(echo "$t3 - $t2" | bc) s"
fi
