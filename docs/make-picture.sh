#!/usr/bin/env bash
# Remakes docs/rocket-results.png: the rocket sample beside its KAVEN, ACE and
# RSR results, each at half size. Needs ImageMagick (apt-get install imagemagick)
# and a release build (cmake --workflow --preset test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kaven="$root/build/release/app/kaven"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$root/samples/rocket.bmp" "$root/samples/sprays.txt" "$work/"
(cd "$work" && "$kaven" -if rocket.bmp -sf sprays.txt -seed 1 >/dev/null)
cd "$work"
convert rocket.bmp \
  rocket.bmp_sprays.txt_KAVEN__s_64_spp_20_pps_400_reg_ON.bmp \
  rocket.bmp_sprays.txt_ACE__s_64_spp_20_pps_400.bmp \
  rocket.bmp_sprays.txt_RSR__spp_20_pps_400.bmp \
  -resize 50% +append -strip "$root/docs/rocket-results.png"
echo "wrote docs/rocket-results.png"
