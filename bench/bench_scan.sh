#!/bin/sh
# Scans a folder of 20 packages of ~15 MB each with ScanPackageFolder and
# compares the time with unpacking the same packages with `unzip`, measured in
# the same run. Prints the ratio (target: unzip / scan >= 100) and checks that
# the scan's titles and sizes equal what unpacking gives.
#
#   bench/bench_scan.sh [BUILD_DIR] [RUNS]
# BUILD_DIR holds bin/bench_scan and bin/updatezantor-pack (default build/default).
set -eu

BUILD=${1:-build/default}
RUNS=${2:-3}
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-scan.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir -p "$WORK/packages"

echo "building 20 packages in $WORK ..."
for n in $(seq -w 1 20); do
  python3 - "$WORK/tree" "$n" <<'PY'
import os, random, shutil, sys
root, n = sys.argv[1], int(sys.argv[2])
shutil.rmtree(root, ignore_errors=True)
rnd = random.Random(n)
words = ["engine", "sensor", "value=", "12.5", "[SECTION]", "brake", "ABS", "fault",
         "P0301", "code", "voltage", "ECU", "\r\n", "0x7E0", "DTC"]
text = " ".join(rnd.choice(words) for _ in range(200000)).encode()
car = os.path.join(root, "Vehicles", "CAR%02d" % n)
# Random files are stored as they are, text deflates to about a quarter:
# stop when the package file will be about 15 MB.
packed = 0
i = 0
while packed < 15_000_000:
    folder = os.path.join(car, "V%02d.00" % (i % 3))
    os.makedirs(folder, exist_ok=True)
    size = rnd.randint(20000, 200000)
    if i % 2:
        data = os.urandom(size)
    else:
        at = rnd.randint(0, len(text) - size - 1)
        data = text[at:at + size]
    name = "diag.bin" if i < 3 else "file%04d.%s" % (i, "bin" if i % 2 else "txt")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    packed += size if i % 2 else size // 4
    i += 1
for v in range(3):
    with open(os.path.join(car, "V%02d.00" % v, "cfg_en.ini"), "wb") as f:
        f.write(b"[VER_INFO]\r\ntitle=Car %02d\r\n" % n)
PY
  printf '[VER_INFO]\r\ntitle=Car %s\r\n' "$n" > "$WORK/cfg.ini"
  "$BIN/updatezantor-pack" --lang en --info "V$n" --config "$WORK/cfg.ini" "$WORK/tree" \
    "$WORK/packages/CAR${n}_V01.00_EN.zip"
done
rm -rf "$WORK/tree"
echo "packages: $(du -sm "$WORK/packages" | cut -f1) MB"

now() { date +%s.%N; }

best_base=""
best_ours=""
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  rm -rf "$WORK/unzipped"
  mkdir -p "$WORK/unzipped"
  t0=$(now)
  for pkg in "$WORK/packages"/*.zip; do
    # unzip warns about the header in front of the archive (status 1).
    unzip -qq -o "$pkg" -d "$WORK/unzipped/$(basename "$pkg")" 2>/dev/null || [ $? -eq 1 ]
  done
  t1=$(now)
  base=$(echo "$t1 - $t0" | bc)
  ours=$("$BIN/bench_scan" "$WORK/packages" 5 | sed -n 's/^best_seconds=//p')
  echo "run $i: unzip $base s, scan $ours s"
  if [ -z "$best_base" ] || [ "$(echo "$base < $best_base" | bc)" = 1 ]; then best_base=$base; fi
  if [ -z "$best_ours" ] || [ "$(echo "$ours < $best_ours" | bc)" = 1 ]; then best_ours=$ours; fi
done
rm -rf "$WORK/unzipped"

echo "best of $RUNS: unzip $best_base s, ScanPackageFolder $best_ours s"
echo "ratio unzip/scan: $(echo "scale=1; $best_base / $best_ours" | bc) (target >= 100)"
"$BIN/bench_scan" "$WORK/packages" 1 --verify | grep -v '^best_seconds='
