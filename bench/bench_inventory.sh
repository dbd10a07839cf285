#!/bin/sh
# RefreshInventory on a medium of 500 vehicles x 3 versions x 10 languages
# against `find` listing the same tree, measured in the same run; prints the
# ratio (target <= 1.0).
#
#   bench/bench_inventory.sh [BUILD_DIR] [PARENT_DIR]
# BUILD_DIR holds bin/bench_inventory (default build/default); the medium is
# built below PARENT_DIR (default: the temporary folder), for example on a
# mounted card.
set -eu
BUILD=${1:-build/default}
PARENT=${2:-${TMPDIR:-/tmp}}
[ -x "$BUILD/bin/bench_inventory" ] || cmake --build "$BUILD" --target bench_inventory
exec "$BUILD/bin/bench_inventory" --parent="$PARENT" --benchmark_min_time=1
