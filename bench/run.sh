#!/bin/sh
# Times the reference and the fast engine on the standard workload: a 512 x 384
# crop of samples/rocket.bmp, 100 sprays x 400 points from kaven-sprays,
# spp 20, pps 400, seed 1. Extra arguments go to kaven_bench (e.g. -fast-only).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVEN_BUILD_BENCH=ON \
  -DKAVEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target kaven_bench kaven-sprays >/dev/null
sprays="$build/sprays_100x400.txt"
"$build/app/kaven-sprays" -n 100 -pps 400 -r 1 -seed 1 -o "$sprays"
"$build/bench/kaven_bench" "$root/samples/rocket.bmp" "$sprays" 512 384 "$@"
