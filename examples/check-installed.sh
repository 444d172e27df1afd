#!/bin/sh
# Installs kaven from a build folder into a scratch prefix, builds the example
# out of tree against the installed package (CMake's find_package and
# pkg-config both), runs it on a picture and checks that its three results are
# the command line's bytes for the same picture and seed.
#   examples/check-installed.sh [build folder] [picture]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
picture=${2:-$root/samples/rocket.bmp}
sprays=$root/samples/sprays.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$root/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null
pcdir=$(dirname "$(find "$work/prefix" -name kaven.pc)")
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/with-pkg-config" "$root/examples/correct_picture.cpp" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs kaven)
libdir=$(dirname "$(find "$work/prefix" -name 'libkaven.so' | head -n 1)")

mkdir "$work/out" "$work/cli"
name=$(basename "$picture")
extension=${name##*.}
"$work/example/correct_picture" "$picture" "$sprays" 1 "$work/out/cmake"
LD_LIBRARY_PATH=$libdir "$work/with-pkg-config" "$picture" "$sprays" 1 "$work/out/pkg"
"$work/prefix/bin/kaven" -if "$picture" -sf "$sprays" -seed 1 -outdir "$work/cli" >/dev/null
for method in KAVEN ACE RSR; do
  cli=$(find "$work/cli" -name "${name}_sprays.txt_${method}_*")
  cmp "$work/out/cmake_${method}.${extension}" "$cli"
  cmp "$work/out/pkg_${method}.${extension}" "$cli"
done
echo "the installed library gives the command line's bytes for $name ($(readlink "$libdir/libkaven.so"))"
