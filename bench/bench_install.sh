#!/bin/sh
# Installs a ~300 MB package of ~2,000 files (half random, half text) with our
# installer and compares the wall time with `bsdtar -xf` into a folder, then
# `cp -r` onto the destination and `sync -f` of it, measured in the same run.
# Prints the ratio and our peak memory (target: ratio <= 1.0, RSS < 32 MB),
# and the CPU seconds of both, which stay meaningful on a busy machine.
#
#   bench/bench_install.sh [BUILD_DIR] [RUNS]
# BUILD_DIR holds bin/bench_install and bin/updatezantor-pack (default build/default).
set -eu


BUILD=${1:-build/default}
RUNS=${2:-3}
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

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
  /usr/bin/time -v -o "$WORK/time.txt" "$BIN/bench_install" "$PKG" "$WORK/dest/Velmora" >/dev/null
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
