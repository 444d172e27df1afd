#!/bin/sh
# Times whole runs whose spray files hold a huge spray count and no points:
# twelve bytes that promise over a billion sprays. A run costs what it uses
# (the file's points, spp x pps per pixel), so each should take a few
# milliseconds, not time that grows with the count.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVEN_BUILD_BENCH=ON \
  -DKAVEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target kaven >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/samples/rocket.bmp" "$work"
cd "$work"
for count in 9999999 1111111110 2000000000; do
  printf '%s 0' "$count" >sprays.txt
  start=$(date +%s.%N)
  "$build/app/kaven" -if rocket.bmp -sf sprays.txt -seed 1 >/dev/null
  end=$(date +%s.%N)
  echo "$count sprays of no points, 640 x 427 picture, spp 20: $(echo "$end - $start" | bc) s"
done
