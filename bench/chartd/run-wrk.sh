#!/usr/bin/env bash
# Load test of tilemint-chartd next to the node "qrcode" peer, in the same run, on loopback:
# wrk at 1 and 32 connections for the program's sample request and for a 999x999 level H code of
# 1000 bytes, plus the rendering alone (Google Benchmark, one core) as the ceiling per server thread.
# Prints the figures and their ratios, and writes them to bench-results/chartd-wrk.txt.
#
# Usage: bench/chartd/run-wrk.sh [BUILD_DIR]        (default: build)
#   DURATION=10s   time of each wrk run
#   THREADS=4      server threads; the server and the peer run on cores 0..THREADS-1, wrk on the others
#   PEER_PORT=18080
#   PEER=...       the peer's run.sh (default: bench/peers/node-qrcode-chart/run.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
duration=${DURATION:-10s}
threads=${THREADS:-4}
peer_port=${PEER_PORT:-18080}
server=$build/chartd/tilemint-chartd
render_bench=$build/bench/chartd/tilemint_chartd_render_bench
[ -x "$server" ] && [ -x "$render_bench" ] || { echo "build $build first (tilemint-chartd, tilemint_chartd_render_bench)" >&2; exit 1; }
. "$root/bench/peers.sh"
peer=$(FindPeer node-qrcode-chart) || exit 1
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

# shellcheck source=wrk-common.sh
source "$root/bench/chartd/wrk-common.sh"

# Without the cache, so that every answer is drawn: cached answers are measured by cache-wrk.sh.
taskset -c "$server_cpus" "$server" --listen 127.0.0.1:0 --threads "$threads" --cache-mb 0 >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/server.out")
[ -n "$port" ] || { cat "$work/server.out" >&2; exit 1; }

PORT=$peer_port taskset -c "$server_cpus" "$peer" >"$work/peer.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q listening "$work/peer.out" && break; sleep 0.1; done
grep -q listening "$work/peer.out" || { echo "the peer did not start:" >&2; cat "$work/peer.out" >&2; exit 1; }

big=$(python3 -c "print(''.join(chr(97 + i % 26) for i in range(1000)))")
sample_path="/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"
big_path="/chart?chs=999x999&cht=qr&chld=H&chl=$big"

# wrk's summary as "requests_per_second p99_in_microseconds non_2xx"
measure() {
  local url=$1 connections=$2 wrk_threads=1 out
  [ "$connections" -gt 1 ] && wrk_threads=$client_threads
  out=$(taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$url")
  echo "$out" >>"$work/wrk.log"
  echo "$out" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
               p99 = (u == "us") ? v : (u == "ms") ? v * 1000 : (u == "s") ? v * 1000000 : v }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %s %s\n", rps, p99, (bad == "" ? 0 : bad) }'
}

# The ceiling: rendering alone on the server's cores, with one thread and with as many as the server
# runs. It is measured before and after the load runs and averaged, as the machine's speed drifts.
render_limits() {
  taskset -c "$server_cpus" "$render_bench" --server_threads="$threads" --benchmark_filter='BM_Render' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/render-$1.json"
}
render_rate() {  # name threads
  python3 -c "import json,sys
rates=[b['items_per_second'] for f in sys.argv[3:] for b in json.load(open(f))['benchmarks']
       if b['name']=='%s/real_time/threads:%s_median' % (sys.argv[1], sys.argv[2])]
print(sum(rates)/len(rates))" "$1" "$2" "$work"/render-*.json
}
render_limits before
results=()
for name in sample big; do
  path=$sample_path
  [ "$name" = big ] && path=$big_path
  for connections in 1 32; do
    # An unmeasured warm-up of each server first, so that neither pays for its first allocations or JIT.
    for url in "http://127.0.0.1:$port$path" "http://127.0.0.1:$peer_port$path"; do
      taskset -c "$client_cpus" wrk -t1 -c"$connections" -d2s "$url" >/dev/null
    done
    read -r c_rps c_p99 c_bad < <(measure "http://127.0.0.1:$port$path" "$connections")
    read -r p_rps p_p99 p_bad < <(measure "http://127.0.0.1:$peer_port$path" "$connections")
    results+=("$name $connections $c_rps $c_p99 $c_bad $p_rps $p_p99 $p_bad")
  done
done
render_limits after

report=$work/report.txt
{
  echo "tilemint-chartd vs node qrcode peer, $(date -u +%FT%TZ), $(nproc) cores, server threads $threads on cpus $server_cpus, wrk on cpus $client_cpus, $duration each"
  printf "rendering alone on the server's cpus: sample %.0f/s on 1 thread, %.0f/s on %d; 999x999 H 1000 bytes %.0f/s on 1, %.0f/s on %d\n" \
    "$(render_rate BM_RenderSample 1)" "$(render_rate BM_RenderSample "$threads")" "$threads" \
    "$(render_rate BM_Render999H1000Bytes 1)" "$(render_rate BM_Render999H1000Bytes "$threads")" "$threads"
  printf "%-8s %5s %12s %12s %9s %10s %10s %11s\n" case conns chartd_rps peer_rps vs_peer vs_limit p99_chartd p99_peer
} >"$report"
for row in "${results[@]}"; do
  read -r name connections c_rps c_p99 c_bad p_rps p_p99 p_bad <<<"$row"
  bench=BM_RenderSample; [ "$name" = big ] && bench=BM_Render999H1000Bytes
  # At one connection only one server thread can work, so its ceiling is one thread's rate.
  used=$threads; [ "$connections" -eq 1 ] && used=1
  limit=$(render_rate "$bench" "$used")
  [ "$c_bad" = 0 ] || echo "warning: chartd gave $c_bad non-2xx answers ($name, $connections)" >>"$report"
  [ "$p_bad" = 0 ] || echo "warning: the peer gave $p_bad non-2xx answers ($name, $connections)" >>"$report"
  awk -v n="$name" -v c="$connections" -v cr="$c_rps" -v pr="$p_rps" -v l="$limit" \
      -v cp="$c_p99" -v pp="$p_p99" 'BEGIN {
    printf "%-8s %5d %12.0f %12.1f %8.0fx %9.0f%% %8.0fus %9.0fus\n", n, c, cr, pr, cr / pr, 100 * cr / l, cp, pp }' >>"$report"
done
cat "$report"
mkdir -p "$root/bench-results"
cp "$report" "$root/bench-results/chartd-wrk.txt"
cat "$work/wrk.log" >>"$root/bench-results/chartd-wrk.txt"
