#!/bin/sh
# Builds a fuzz target with clang (libFuzzer, ASan, UBSan) and runs it.
# Usage: run-fuzz.sh TARGET [--clang CLANGXX] [--work DIR] [-- LIBFUZZER-ARGS...]
#   TARGET  chartd  any bytes as the query of /chart, through parsing and rendering
#           png     any bytes as an answer's body, through PNG decoding
#   e.g. run-fuzz.sh chartd -- -runs=20000          (the test suite)
#        run-fuzz.sh png -- -max_total_time=600     (bench/fuzz-long.sh)
# Exits 77 (skipped) when clang cannot build a libFuzzer program here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -gt 0 ] || { echo "usage: run-fuzz.sh chartd|png [--clang CLANGXX] [--work DIR] [-- ARGS...]" >&2; exit 2; }
name=$1; shift
case $name in
  chartd)
    dir=$root/tests/chartd
    sources="$root/chartd/Query.cpp $root/chartd/Render.cpp $root/chartd/PngWriter.cpp $root/chartd/RowDeflate.cpp $dir/FuzzChart.cpp"
    headers="$root/chartd/Query.hpp $root/chartd/Render.hpp $root/chartd/RowDeflate.hpp"
    packages="libqrencode libdeflate"
    options="-dict=$dir/fuzz.dict -max_len=4096" ;;
  png)
    dir=$root/tests/pipeline
    sources="$root/platform/ResponseBuffer.cpp $root/platform/Png.cpp $root/platform/Errors.cpp $dir/FuzzPng.cpp"
    headers="$root/platform/ResponseBuffer.hpp $root/platform/Png.hpp $root/platform/Errors.hpp"
    packages="libpng16"
    options="-max_len=65536" ;;
  *) echo "run-fuzz.sh: unknown target $name" >&2; exit 2 ;;
esac
clang=clang++
work=${TMPDIR:-/tmp}/tilemint-fuzz-$name
while [ $# -gt 0 ]; do
  case $1 in
    --clang) clang=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "run-fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$work/corpus"

if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
     "$clang" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
  echo "run-fuzz.sh: $clang cannot build libFuzzer programs; skipping" >&2
  exit 77
fi

target=$work/$name-fuzz
stale=0
[ -x "$target" ] || stale=1
for f in $sources $headers; do
  [ "$stale" -eq 1 ] || [ "$f" -nt "$target" ] && stale=1
done
if [ "$stale" -eq 1 ]; then
  # shellcheck disable=SC2046,SC2086
  "$clang" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$root" $sources \
    $(pkg-config --cflags --libs $packages) -o "$target.tmp"
  mv "$target.tmp" "$target"
fi

# The corpus grows in the work folder; the seeds in the tree stay as they are.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# shellcheck disable=SC2086
exec "$target" $options -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 "$@" "$work/corpus" "$dir/fuzz-seeds"
