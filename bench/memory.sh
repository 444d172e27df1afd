#!/bin/sh
# Peak resident memory of real kaven runs on a 4000 x 3000 picture (samples/rocket.bmp
# repeated), in bytes per pixel: once as exported straight away, once with -extend
# (the KAVEN result then stays in doubles until it is stretched). Target: 64.
# Then the filter's part of 16-bit runs of the same size, measured in the benchmark
# program: the 16-bit input, what the engine allocates and the three 16-bit results.
set -eu
. "$(dirname "$0")/build_tree.sh"
build_bench kaven_bench kaven kaven-sprays
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/kaven_bench" -make-image "$root/samples/rocket.bmp" 4000 3000 "$work/big.bmp"
"$build/app/kaven-sprays" -n 100 -pps 400 -r 1 -seed 1 -o "$work/s.txt"
cd "$work"
for extra in "" "-extend" "-extend -linearize"; do
  # A short spray walk: the memory does not depend on it, the time does.
  /usr/bin/time -f "%M" -o rss.txt "$build/app/kaven" -if big.bmp -sf s.txt -spp 2 -pps 20 \
    -seed 1 $extra >/dev/null
  kb=$(cat rss.txt)
  echo "kaven $extra: peak $((kb / 1024)) MB = $(echo "$kb * 1024 / 12000000" | bc -l | cut -c1-5) bytes per pixel"
done
for extra in "" "-linearize" "-extend" "-extend -linearize"; do
  "$build/bench/kaven_bench" -memory16 "$root/samples/rocket.bmp" s.txt 4000 3000 $extra
done
