#!/bin/sh
# The fast engine at photograph sizes (256 x 256, 2 MP, 12 MP; 8 and 16 bits;
# the defaults and -spp 5 -pps 100 over samples/sprays.txt), each beside its
# 16 KB-block bound; a few minutes on 15 cores. Extra arguments go to
# kaven_photo_bench (e.g. -sizes 12mp -depths 8 -settings fast -no-one).
set -eu
. "$(dirname "$0")/build_tree.sh"
build_bench kaven_photo_bench
"$build/bench/kaven_photo_bench" "$@"
