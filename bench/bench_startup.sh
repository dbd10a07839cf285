#!/bin/sh
# Start-up time of the desktop program: from exec to the first paint of the
# function chooser with a medium present (the program quits there, see
# UPDATEZANTOR_QUIT_AFTER_FIRST_PAINT), against two minimal Qt Widgets
# programs that show a window of the same size and quit after its first
# paint: a bare one, and one that draws a label (a bare window draws no
# text, and the first text costs Qt's font set-up). All three are measured
# in the same run, runs alternating; a run's time ends at the "first paint"
# line, not at the exit after it. Each run starts after a short pause, so
# that the X server and the kernel are done with the run before; without it
# a run pays for part of the one before it. Prints the medians and both
# ratios (goals: the program's median under 300 ms, under 1.3x of the bare
# window and under 1.2x of the labelled one; printed, not asserted).
#
#   bench/bench_startup.sh [BUILD_DIR] [RUNS]
# Runs on a private Xvfb display when Xvfb is installed, else on Qt's
# offscreen platform.
set -eu

BUILD=${1:-build/default}
RUNS=${2:-40}
[ -x "$BUILD/bin/updatezantor" ] && [ -x "$BUILD/bin/qt_baseline" ] ||
  cmake --build "$BUILD" --target updatezantor qt_baseline zantor_language_modules
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-startup.XXXXXX")
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A medium with a few vehicles, as the chooser finds it.
mkdir -p "$WORK/card/Velmora/Vehicles" "$WORK/run"
printf '[SN]\r\nSN=ZT2024000815\r\n[CFG_INFO]\r\nlanguage=en\r\n[VERSION]\r\nSW=V02.10\r\n' \
  > "$WORK/card/Velmora/cfg.ini"
for car in Audi Benz BMW Volvo; do
  mkdir -p "$WORK/card/Velmora/Vehicles/$car/V01.00"
  printf '[VER_INFO]\r\ntitle=%s\r\n' "$car" > "$WORK/card/Velmora/Vehicles/$car/V01.00/cfg_en.ini"
done

if command -v Xvfb > /dev/null; then
  exec 3> "$WORK/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [ -s "$WORK/display" ] && break
    sleep 0.05
  done
  [ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  DISPLAY=:$(cat "$WORK/display")
  export DISPLAY
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
  platform="Xvfb $DISPLAY"
else
  export QT_QPA_PLATFORM=offscreen
  platform="offscreen"
fi
export UPDATEZANTOR_MEDIA="$WORK/card" UPDATEZANTOR_QUIT_AFTER_FIRST_PAINT=1 LANG=C.UTF-8
cd "$WORK/run"

echo "start-up to first paint, $RUNS runs each, on $platform"
python3 - "$BIN/updatezantor" "$BIN/qt_baseline" "$RUNS" <<'PY'
import resource, statistics, subprocess, sys, time
program, baseline, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime

# The wall time ends when the program says it painted, not when it has shut
# down after; the CPU time is the whole run's.
def once(argv):
    time.sleep(0.1)
    cpu0, start = cpu(), time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    painted = None
    for line in process.stdout:
        if "first paint" in line and painted is None:
            painted = time.monotonic() - start
    _, errors = process.communicate(timeout=30)
    cpu_seconds = cpu() - cpu0
    if process.returncode != 0 or painted is None:
        sys.exit(f"{' '.join(argv)} did not reach its first paint (status {process.returncode}): {errors}")
    return painted, cpu_seconds

labelled = [baseline, "--label"]
once([program]); once([baseline]); once(labelled)  # warm the page cache and the X server
ours, base, label = [], [], []
for _ in range(runs):
    ours.append(once([program]))
    base.append(once([baseline]))
    label.append(once(labelled))

def report(name, runs):
    wall = [w * 1000 for w, _ in runs]
    cpu_ms = statistics.median(c for _, c in runs) * 1000
    print(f"{name:13} median {statistics.median(wall):7.1f} ms  (min {min(wall):.1f}, "
          f"max {max(wall):.1f}), CPU median {cpu_ms:.1f} ms")
    return statistics.median(wall)

m_ours, m_base = report("updatezantor", ours), report("Qt baseline", base)
m_label = report("Qt + label", label)
print(f"ratio updatezantor / baseline: {m_ours / m_base:.2f}"
      f" (goal < 1.3: {'met' if m_ours / m_base < 1.3 else 'NOT met'})")
print(f"ratio updatezantor / labelled window: {m_ours / m_label:.2f}"
      f" (goal <= 1.2: {'met' if m_ours / m_label <= 1.2 else 'NOT met'})")
print(f"goal median < 300 ms: {'met' if m_ours < 300 else 'NOT met'}"
      f" (load average {__import__('os').getloadavg()[0]:.1f})")
PY
