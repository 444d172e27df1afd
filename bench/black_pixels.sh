#!/bin/sh
# Counts the pure-black pixels of each result of samples/chelsea.bmp with
# samples/sprays.txt and seed 1 at small pps, where sprays that hit nothing are
# common. The picture itself has none; a black result pixel is either a
# genuine value below 1/255 (ACE of a pixel darker than all it sees) or a hole.
set -eu
. "$(dirname "$0")/build_tree.sh"
build_bench kaven
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/samples/chelsea.bmp" "$root/samples/sprays.txt" "$work"
cd "$work"
for counts in "-pps 50" "-pps 20" "-pps 10" "-pps 5" "-pps 20 -spp 100"; do
  rm -f chelsea.bmp_*
  "$build/app/kaven" -if chelsea.bmp -sf sprays.txt -seed 1 $counts >/dev/null
  for result in KAVEN ACE RSR; do
    python3 - chelsea.bmp_*_"$result"_* "$counts" "$result" <<'PY'
import struct, sys
path, counts, result = sys.argv[1:4]
data = open(path, "rb").read()
offset = struct.unpack_from("<I", data, 10)[0]
width, height = struct.unpack_from("<ii", data, 18)
stride = 3 * width + width % 4
black = 0
for y in range(abs(height)):
    row = data[offset + y * stride: offset + y * stride + 3 * width]
    black += sum(1 for x in range(width) if row[3 * x: 3 * x + 3] == b"\0\0\0")
print(f"{counts:17} {result:5} {black:7} of {width * abs(height)} pixels black")
PY
  done
done
