#!/bin/sh
# Resumed download of a 500 MB package from updatezantor-server on 127.0.0.1.
#
# 1. Next attempt: the server stalls at 60% of the file; the DownloadWorker's
#    first attempt gives up on the stall and the next one asks for the rest.
# 2. Next run: a download is killed once 60% is on disk; a new process, against
#    a server without faults, continues the partial file.
#
# For each, the bytes the server sent for the resumed transfer (from its log)
# against the goal "at most the remaining 40% plus 1 MB".
#
#   bench/bench_resume.sh [BUILD_DIR] [SIZE_MB]
set -eu

build=${1:-build/default}
size_mb=${2:-500}
bin="$build/bin"
for program in updatezantor-server bench_download; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program (build it first)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/packages" "$work/ours/card"
printf 'bench:benchpass:*\n' > "$work/accounts"
package="$work/packages/bench_V1.00_EN.zip"
# Only the header magic is checked on download; the rest is bulk.
{ printf 'QK'; head -c $((size_mb * 1000000 - 2)) /dev/urandom; } > "$package"
bytes=$(stat -c %s "$package")
cut=$((bytes * 60 / 100))
rest=$((bytes - cut))
goal=$((rest + 1048576))
stored="$work/ours/DownLoad/bench_V1.00_EN.Zip"

start_server() {
  : > "$work/server.log"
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

# "STATUS FIRST SENT" of each download the server logged.
served() {
  sed -n 's/.* \([0-9][0-9][0-9]\) download [^ ]* [0-9]* bytes\(, range \([0-9]*\)-[0-9]*\)\{0,1\}.*, sent \([0-9]*\) bytes.*/\1 \3 \4/p' \
    "$work/server.log" | awk '{ if (NF == 2) print $1, 0, $2; else print }'
}

report() {  # TITLE SENT
  ratio=$(echo "$2 $rest" | awk '{ printf "%.4f", $1 / $2 }')
  verdict=met
  [ "$2" -le "$goal" ] || verdict=MISSED
  echo "$1:"
  echo "  sent for the resumed transfer : $2 bytes"
  echo "  goal (remaining 40% + 1 MiB)  : <= $goal bytes ($verdict)"
  echo "  ratio to the remaining 40%    : ${ratio}x"
}

check_stored() {
  cmp -s "$package" "$stored" || { echo "the stored package differs from the server's" >&2; exit 1; }
  [ ! -e "$stored.part" ] || { echo "a partial file was left" >&2; exit 1; }
  rm -f "$stored"
}

cat "$package" > /dev/null  # warm the page cache

echo "package: $bytes bytes, server stalls at offset $cut (60%)"

# 1. The next attempt of the same run.
start_server --fault "stall-after=$cut"
"$bin/bench_download" --server "127.0.0.1:$port" --folder "$work/ours" --package bench:V1.00:EN \
  --stall-seconds 2 > "$work/run1.out"
stop_server
served > "$work/served1"
echo "requests: $(tr '\n' ';' < "$work/served1")"
[ "$(wc -l < "$work/served1")" -eq 2 ] || { echo "expected two requests" >&2; exit 1; }
read -r status first sent <<EOF2
$(sed -n 2p "$work/served1")
EOF2
[ "$status" = 206 ] && [ "$first" = "$cut" ] || { echo "the second attempt did not resume" >&2; exit 1; }
check_stored
seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/run1.out")
report "next attempt (stall at 60%; whole run ${seconds} s, stall detection included)" "$sent"

# 2. The next run, after the first was killed with 60% on disk.
start_server --fault "stall-after=$cut"
"$bin/bench_download" --server "127.0.0.1:$port" --folder "$work/ours" --package bench:V1.00:EN \
  --stall-seconds 600 > /dev/null 2>&1 &
client_pid=$!
# Written in 256 KiB pieces: all but the last piece of the 60% reach the disk.
for _ in $(seq 600); do
  have=$(stat -c %s "$stored.part" 2>/dev/null || echo 0)
  [ "$have" -ge $((cut - 262144)) ] && break
  sleep 0.1
done
kill -KILL "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=
stop_server
have=$(stat -c %s "$stored.part")
start_server
"$bin/bench_download" --server "127.0.0.1:$port" --folder "$work/ours" --package bench:V1.00:EN \
  > "$work/run2.out"
stop_server
served > "$work/served2"
read -r status first sent <<EOF2
$(sed -n 1p "$work/served2")
EOF2
[ "$status" = 206 ] && [ "$first" = "$have" ] || { echo "the next run did not resume" >&2; exit 1; }
check_stored
seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/run2.out")
report "next run (killed with $have bytes on disk; resumed run ${seconds} s)" "$sent"
