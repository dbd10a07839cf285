# Sourced by the online benches: their arguments and rates, the work
# folder's environment, the ~300 MB package (2,000 files) and
# updatezantor-server sending it at LINE_RATE.

# [BUILD_DIR] [RUNS]: sets BUILD, RUNS, BIN and the rates; false (after
# saying so) when the bench cannot run here.
online_bench_start() {
  BUILD=${1:-build/default}
  RUNS=${2:-2}
  BIN=$(cd "$BUILD/bin" && pwd)
  LINE_RATE=${LINE_RATE:-15000000}
  CARD_WRITE=${CARD_WRITE:-20000000}
  CARD_READ=${CARD_READ:-80000000}
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root for the loop devices"
    return 1
  fi
  for program in updatezantor-cli updatezantor-pack updatezantor-server updatezantor-flipfs; do
    [ -x "$BIN/$program" ] || { echo "missing $BIN/$program (build it first)" >&2; exit 1; }
  done
  PATH=/usr/local/sbin:/usr/sbin:/sbin:$PATH
}

# Needs BIN, WORK and LINE_RATE; sets BYTES, SERVER and UPDATEZANTOR_SERVER.

online_bench_setup() {
  mkdir -p "$WORK/tmp" "$WORK/packages" "$WORK/home"
  export TMPDIR="$WORK/tmp"
  export XDG_CACHE_HOME="$WORK/home/cache" XDG_DATA_HOME="$WORK/home/data"
  export XDG_CONFIG_HOME="$WORK/home/config" LC_ALL=C

  echo "building the package in $WORK ..."
  python3 "$BENCH_DIR/make_package_tree.py" "$WORK/src" Bench
  printf '[VER_INFO]\r\ntitle=Bench\r\n' > "$WORK/cfg.ini"
  "$BIN/updatezantor-pack" --lang en --info Bench --config "$WORK/cfg.ini" "$WORK/src" \
    "$WORK/packages/bench_V01.00_EN.Zip"
  rm -rf "$WORK/src"
  BYTES=$(stat -c %s "$WORK/packages/bench_V01.00_EN.Zip")

  printf 'bench:benchpass:*\n' > "$WORK/accounts"
  "$BIN/updatezantor-server" --port 0 --packages "$WORK/packages" --accounts "$WORK/accounts" \
    --fault "trickle=$LINE_RATE" > "$WORK/server.out" 2> "$WORK/server.log" &
  SERVER=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }
  export UPDATEZANTOR_SERVER="127.0.0.1:$port"
}
