#!/bin/sh
# Throughput of updatezantor-server on 127.0.0.1 for a large package, seen by
# curl writing to /dev/null and to a file, with the CPU time the server spends
# per download (it should stay far below the transfer time: sendfile).
#
#   bench/bench_server.sh [BUILD_DIR] [SIZE_MB]
set -eu

build=${1:-build/default}
size_mb=${2:-500}
server="$build/bin/updatezantor-server"
[ -x "$server" ] || { echo "missing $server (build it first)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/packages"
printf 'bench:benchpass:*\n' > "$work/accounts"
package="$work/packages/bench_V1.00_EN.zip"
{ printf 'QK'; head -c $((size_mb * 1000000 - 2)) /dev/urandom; } > "$package"
bytes=$(stat -c %s "$package")
cat "$package" > /dev/null  # page cache

"$server" --port 0 --packages "$work/packages" --accounts "$work/accounts" \
  > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/WifiServer.aspx"
ticks=$(getconf CLK_TCK)
server_cpu() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }

# fetch TARGET: prints "MB/s server-cpu-seconds"
fetch() {
  before=$(server_cpu)
  rate=$(curl -s -o "$1" -w '%{speed_download} %{size_download}' -X GET -H 'Content-Type:' \
    --data-binary '2bench_V1.00_EN.Zip' "$url")
  after=$(server_cpu)
  set -- $rate
  [ "$2" = "$bytes" ] || { echo "fetched $2 of $bytes bytes" >&2; exit 1; }
  echo "$1 $before $after $ticks" | awk '{ printf "%.1f %.3f", $1 / 1e6, ($3 - $2) / $4 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
null_best=0
file_best=0
for round in 1 2 3; do
  set -- $(fetch /dev/null)
  null_best=$(echo "$null_best $1" | awk '{ print ($2 > $1) ? $2 : $1 }')
  echo "round $round: curl -s -o /dev/null  $1 MB/s, server CPU $2 s"
  set -- $(fetch "$work/curl.bin")
  file_best=$(echo "$file_best $1" | awk '{ print ($2 > $1) ? $2 : $1 }')
  echo "round $round: curl -s -o FILE       $1 MB/s, server CPU $2 s"
  rm -f "$work/curl.bin"
done
echo "download of $bytes bytes from updatezantor-server over 127.0.0.1 (best of 3):"
echo "  curl -s -o /dev/null : $null_best MB/s"
echo "  curl -s -o FILE      : $file_best MB/s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
