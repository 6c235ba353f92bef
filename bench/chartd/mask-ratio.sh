#!/usr/bin/env bash
# The mask choice's time as a ratio of the encode's (libqrencode with mask 0) on the same input, at 21,
# 53 and 149 modules, from one run of the render benchmark on one pinned core; libqrencode's own
# eight-mask search beside it.
#
# Usage: bench/chartd/mask-ratio.sh [BUILD_DIR]     (default: build)
#   CPU=2            the core to pin the benchmark to
#   REPETITIONS=9    medians of this many repetitions, run interleaved so that drift in the
#                    machine's load touches every part alike
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bench=$build/bench/chartd/tilemint_chartd_render_bench
[ -x "$bench" ] || { echo "build $build first (tilemint_chartd_render_bench)" >&2; exit 1; }
. "$root/bench/scratch.sh"
taskset -c "${CPU:-2}" "$bench" --benchmark_filter='^BM_(EncodeMask0|MaskChoice|LibqrencodeMaskSearch)/' \
  --benchmark_repetitions="${REPETITIONS:-9}" --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true --benchmark_format=json \
  >"$work/mask.json"
python3 - "$work/mask.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))
times = {b['run_name']: b['real_time'] for b in runs['benchmarks'] if b.get('aggregate_name') == 'median'}
print("load average %s" % open('/proc/loadavg').read().split()[0])
print("%-8s %12s %12s %8s %16s" % ("modules", "encode_ns", "choice_ns", "choice", "libqrencode_search"))
for modules in (21, 53, 149):
    encode = times["BM_EncodeMask0/%d" % modules]
    choice = times["BM_MaskChoice/%d" % modules]
    print("%-8d %12.0f %12.0f %7.2fx %15.2fx" % (modules, encode, choice, choice / encode,
          times["BM_LibqrencodeMaskSearch/%d" % modules] / encode))
PY
