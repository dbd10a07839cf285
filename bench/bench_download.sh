#!/bin/sh
# Download of a 500 MB package from updatezantor-server on 127.0.0.1: our
# DownloadWorker against `curl -s -o FILE` fetching the same file from the same
# server in the same run, then the CPU time of an idle InstallWorker during a
# slow download.
#
#   bench/bench_download.sh [BUILD_DIR] [SIZE_MB]
set -eu

build=${1:-build/default}
size_mb=${2:-500}
bin="$build/bin"
for program in updatezantor-server bench_download; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program (build it first)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/packages" "$work/ours" "$work/card"
printf 'bench:benchpass:*\n' > "$work/accounts"
package="$work/packages/bench_V1.00_EN.zip"
# Only the header magic is checked on download; the rest is bulk.
{ printf 'QK'; head -c $((size_mb * 1000000 - 2)) /dev/urandom; } > "$package"
bytes=$(stat -c %s "$package")

start_server() {
  "$bin/updatezantor-server" --port 0 --packages "$work/packages" --accounts "$work/accounts" "$@" \
    > "$work/server.out" 2> "$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "server did not start" >&2
  exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }

now() { date +%s.%N; }

start_server
url="http://127.0.0.1:$port/WifiServer.aspx"

# Warm the page cache so neither side pays for reading the package.
cat "$package" > /dev/null

curl_best=0
ours_best=0
for round in 1 2 3; do
  t0=$(now)
  curl -s -o "$work/curl.bin" -X GET -H 'Content-Type:' --data-binary '2bench_V1.00_EN.Zip' "$url"
  t1=$(now)
  got=$(stat -c %s "$work/curl.bin")
  [ "$got" = "$bytes" ] || { echo "curl fetched $got of $bytes bytes" >&2; exit 1; }
  rate=$(echo "$bytes $t0 $t1" | awk '{ printf "%.1f", $1 / ($3 - $2) / 1e6 }')
  curl_best=$(echo "$curl_best $rate" | awk '{ print ($2 > $1) ? $2 : $1 }')
  rm -f "$work/curl.bin"

  line=$("$bin/bench_download" --server "127.0.0.1:$port" --folder "$work/ours" --package bench:V1.00:EN)
  rate=$(echo "$line" | sed -n 's/.*rate_mb_s=\([0-9.]*\).*/\1/p')
  ours_best=$(echo "$ours_best $rate" | awk '{ print ($2 > $1) ? $2 : $1 }')
  got=$(stat -c %s "$work/ours/DownLoad/bench_V1.00_EN.Zip")
  [ "$got" = "$bytes" ] || { echo "DownloadWorker stored $got of $bytes bytes" >&2; exit 1; }
  rm -f "$work/ours/DownLoad/bench_V1.00_EN.Zip"
  echo "round $round: curl ${curl_best} MB/s best, DownloadWorker ${ours_best} MB/s best"
done
stop_server

ratio=$(echo "$ours_best $curl_best" | awk '{ printf "%.2f", $1 / $2 }')
echo "download of $bytes bytes over 127.0.0.1:"
echo "  curl -s -o FILE : $curl_best MB/s"
echo "  DownloadWorker  : $ours_best MB/s"
echo "  ratio           : ${ratio}x (target >= 1.5x)"

# Idle install worker: a 1 MB package trickled at 200 kB/s (about 5 s).
small="$work/packages/slow_V1.00_EN.zip"
{ printf 'QK'; head -c 999998 /dev/urandom; } > "$small"
start_server --fault trickle=200000
"$bin/bench_download" --server "127.0.0.1:$port" --folder "$work/ours" --package slow:V1.00:EN --with-installs
stop_server
