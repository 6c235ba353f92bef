#!/usr/bin/env bash
# What the operations side costs on the chart path: wrk on the sample request against this tree's
# tilemint-chartd (counting every request for /metrics), the same with --access-log to a file, and a
# baseline built from the same commit with Answer making no Observation,
# taking turns on the same cores in the same run. Also the sample rate on one core, for sizing replicas. Prints medians and ratios and
# writes them to bench-results/chartd-ops-cost.txt.
#
# Usage: bench/chartd/ops-cost.sh [BUILD_DIR]        (default: build)
#   BASE_REF=<commit>  the commit the baseline is built from (default: HEAD)
#   ROUNDS=5 DURATION=5s THREADS=4 CONNECTIONS=32
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-32}
server=$build/chartd/tilemint-chartd
ops_bench=$build/bench/chartd/tilemint_chartd_ops_bench
[ -x "$server" ] && [ -x "$ops_bench" ] || { echo "build $build first (tilemint-chartd, tilemint_chartd_ops_bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
cores=$(nproc)
[ "$cores" -gt "$threads" ] || { echo "needs more than THREADS=$threads cores" >&2; exit 1; }
server_cpus="0-$((threads - 1))"
client_cpus="$threads-$((cores - 1))"
client_threads=$(( cores - threads < 4 ? cores - threads : 4 ))

base_ref=${BASE_REF:-HEAD}
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "ops-cost: building the baseline, $(git -C "$root" rev-parse --short "$base_ref") without its Observation"
mkdir -p "$work/base"
git -C "$root" archive "$base_ref" | tar -x -C "$work/base"
# The baseline: Answer without its Observation, which counts for /metrics and writes the access log.
service="$work/base/chartd/service/Service.cpp"
for line in 'Observation observation(context.Counters, context.Log' 'observation.Finish(answer.Status'; do
  grep -qF "$line" "$service" || { echo "chartd/service/Service.cpp no longer says '$line'" >&2; exit 1; }
  sed -i "\\|$line|d" "$service"
done
cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILEMINT_BUILD_UI=OFF \
  -DTILEMINT_BUILD_TESTS=OFF -DTILEMINT_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/base/build" -j 6 --target tilemint-chartd >/dev/null
baseline=$work/base/build/chartd/tilemint-chartd

sample="/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"
start() {  # cpus binary args...
  local cpus=$1; shift
  taskset -c "$cpus" "$@" --listen 127.0.0.1:0 >"$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q listening "$work/server.out" && break; sleep 0.1; done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/server.out")
  [ -n "$port" ] || { cat "$work/server.out" >&2; exit 1; }
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
rate() {  # requests per second of one wrk run
  taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"$1" "http://127.0.0.1:$port$sample" |
    awk '/Requests\/sec/ { print $2 }'
}
best() { tr ' ' '\n' | sort -n | tail -1; }
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A runs=([baseline]="" [metrics]="" [metrics+log]="")
for round in $(seq "$rounds"); do
  for variant in baseline metrics metrics+log; do
    case $variant in
    baseline) start "$server_cpus" "$baseline" --threads "$threads" ;;
    metrics) start "$server_cpus" "$server" --threads "$threads" ;;
    metrics+log) rm -f "$work/access.log"; start "$server_cpus" "$server" --threads "$threads" --access-log "$work/access.log" ;;
    esac
    rate 1s >/dev/null  # warm-up
    runs[$variant]+=" $(rate "$duration")"
    stop
  done
  echo "ops-cost: round $round of $rounds"
done

start 0 "$server" --threads 1
rate 1s >/dev/null
one_core=$(for _ in 1 2 3; do rate "$duration"; done | median)
stop

"$ops_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/ops.json"
ns() { python3 -c "import json,sys
print([b['cpu_time'] for b in json.load(open(sys.argv[1]))['benchmarks'] if b['name'] == sys.argv[2] + '_median'][0])" \
  "$work/ops.json" "$1"; }

base=$(echo ${runs[baseline]} | median)
with=$(echo ${runs[metrics]} | median)
logged=$(echo ${runs[metrics+log]} | median)
report=$work/report.txt
{
  echo "tilemint-chartd operations cost, $(date -u +%FT%TZ), $cores cores; server $threads threads on cpus $server_cpus, wrk $connections connections on cpus $client_cpus, $rounds rounds of $duration taking turns; baseline $(git -C "$root" rev-parse --short "$base_ref") without Observe"
  printf "%-12s %11s %9s %9s %9s   %s\n" variant median_rps vs_base best_rps vs_base runs
  base_best=$(echo ${runs[baseline]} | best)
  for variant in baseline metrics metrics+log; do
    m=$(echo ${runs[$variant]} | median)
    t=$(echo ${runs[$variant]} | best)
    awk -v n="$variant" -v m="$m" -v b="$base" -v t="$t" -v bt="$base_best" -v r="${runs[$variant]}" 'BEGIN {
      printf "%-12s %11.0f %8.3fx %9.0f %8.3fx  %s\n", n, m, m / b, t, t / bt, r }'
  done
  printf "sample request on one core (--threads 1, cpu 0): %.0f requests/s\n" "$one_core"
  answer=$(ns BM_AnswerSample/real_time/threads:1)
  for name in BM_ObserveNothing BM_ObserveNothingLogged; do
    one=$(ns $name/real_time/threads:1)
    many=$(ns $name/real_time/threads:15)
    awk -v n="$name" -v o="$one" -v m="$many" -v a="$answer" 'BEGIN {
      printf "%-24s %6.0f ns of CPU a request on 1 thread (%.2f%% of the sample answer, %.0f ns), %6.0f ns on 15 at once\n",
             n, o, 100 * o / a, a, m }'
  done
} >"$report"
cat "$report"
mkdir -p "$root/bench-results"
cp "$report" "$root/bench-results/chartd-ops-cost.txt"
