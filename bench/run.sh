#!/bin/sh
# Times the reference and the fast engine on the standard workload: a 512 x 384
# crop of samples/rocket.bmp, 100 sprays x 400 points from kaven-sprays,
# spp 20, pps 400, seed 1. Extra arguments go to kaven_bench (e.g. -fast-only).
set -eu
. "$(dirname "$0")/build_tree.sh"
build_bench kaven_bench kaven-sprays
sprays="$build/sprays_100x400.txt"
"$build/app/kaven-sprays" -n 100 -pps 400 -r 1 -seed 1 -o "$sprays"
"$build/bench/kaven_bench" "$root/samples/rocket.bmp" "$sprays" 512 384 "$@"
