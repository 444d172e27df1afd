#!/bin/sh
# Times whole runs whose spray files hold a huge spray count and no points:
# twelve bytes that promise over a billion sprays. A run costs what it uses
# (the file's points, spp x pps per pixel), so each should take a few
# milliseconds, not time that grows with the count.
set -eu
. "$(dirname "$0")/build_tree.sh"
build_bench kaven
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
