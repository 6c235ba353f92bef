#!/bin/sh
# Builds the chart-query fuzz target with clang (libFuzzer, ASan, UBSan) and runs it.
# Usage: run-fuzz.sh [--clang CLANGXX] [--work DIR] [-- LIBFUZZER-ARGS...]
#   e.g. run-fuzz.sh -- -runs=20000          (the test suite)
#        run-fuzz.sh -- -max_total_time=600  (bench/chartd/fuzz-long.sh)
# Exits 77 (skipped) when clang cannot build a libFuzzer program here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
clang=clang++
work=${TMPDIR:-/tmp}/tilemint-chartd-fuzz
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

target=$work/chartd-fuzz
sources="$root/chartd/Query.cpp $root/chartd/Render.cpp $here/FuzzChart.cpp"
stale=0
[ -x "$target" ] || stale=1
for f in $sources "$root/chartd/Query.hpp" "$root/chartd/Render.hpp"; do
  [ "$stale" -eq 1 ] || [ "$f" -nt "$target" ] && stale=1
done
if [ "$stale" -eq 1 ]; then
  # shellcheck disable=SC2046,SC2086
  "$clang" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$root" $sources \
    $(pkg-config --cflags --libs libqrencode libpng16) -o "$target.tmp"
  mv "$target.tmp" "$target"
fi

# The corpus grows in the work folder; the seeds in the tree stay as they are.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
exec "$target" -dict="$here/fuzz.dict" -max_len=4096 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 "$@" "$work/corpus" "$here/fuzz-seeds"
