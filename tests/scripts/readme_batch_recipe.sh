#!/bin/sh
# Runs the README's batch loop, exactly as written there, twice over a folder
# of pictures: the second run must rewrite the same results and add nothing.
# Usage: readme_batch_recipe.sh <README.md> <folder holding kaven> <a small bitmap>
set -eu
readme=$1
bindir=$2
picture=$3
recipe=$(grep -m1 '^for f in photos/\*\.bmp; do kaven ' "$readme")
[ -n "$recipe" ] || { echo "no batch loop found in $readme"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/photos"
cp "$picture" "$work/photos/a.bmp"
cp "$picture" "$work/photos/b.bmp"
printf '3 2\n0 0 0.1 0.1\n0 0 -0.2 0.1\n0.1 -0.1 0 0\n' >"$work/sprays.txt"
cd "$work"
export PATH="$bindir:$PATH"
run() { sh -c "mkdir -p corrected; $recipe" >/dev/null; }
run
first=$(ls corrected | sort)
sums=$(cd corrected && cat * | cksum)
run
[ "$(ls corrected | sort)" = "$first" ] || { echo "the second run changed the outputs: $(ls corrected)"; exit 1; }
[ "$(cd corrected && cat * | cksum)" = "$sums" ] || { echo "the second run wrote other bytes"; exit 1; }
[ "$(ls corrected | wc -l)" -eq 6 ] || { echo "expected 6 outputs, found: $first"; exit 1; }
[ "$(ls photos | sort | tr '\n' ' ')" = "a.bmp b.bmp " ] || { echo "the photos folder changed"; exit 1; }
echo "the README's batch loop is idempotent: $(echo $first)"
