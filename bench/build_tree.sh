# Sourced by the benchmark scripts: the checkout they belong to, and the
# Release tree in build/bench that they build and run.
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

# build_bench TARGET...: configures the tree and builds the targets named.
build_bench() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVEN_BUILD_BENCH=ON \
    -DKAVEN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j6 --target "$@" >/dev/null
}
