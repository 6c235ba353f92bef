#!/bin/sh
# A fuzz target for longer than the test suite runs it: SECONDS (default 600) of inputs.
# Usage: bench/fuzz-long.sh chartd|transport|mask|png [SECONDS] [extra libFuzzer flags, e.g. -jobs=8 -workers=8]
# Builds the fuzz configuration in build-fuzz/ (clang, TILEMINT_FUZZ=ON) first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: bench/fuzz-long.sh chartd|transport|mask|png [SECONDS] [libFuzzer flags]}
shift
seconds=${1:-600}
[ $# -gt 0 ] && shift
build=$root/build-fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTILEMINT_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$name-fuzz-target"
exec "$build/tests/fuzz/$name-fuzz" -max_total_time="$seconds" "$@"
