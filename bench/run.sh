#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds share-bench in Release and runs it. Arguments go to share-bench
# (try --quick for a run of a few seconds, --help for the rest).
#   BUILD_DIR  build directory (default: build/release, the release preset's)
#   OUT        where share-bench.csv, share-bench.svg and share-bench-sweep.svg go
#              (default: $BUILD_DIR/bench-results)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
out=${OUT:-$build/bench-results}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHARE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target share-bench
mkdir -p "$out"
exec "$build/bench/share-bench" --out="$out" "$@"
