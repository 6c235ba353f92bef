#!/usr/bin/env bash
# Throughput of cached answers, in one run on loopback at 32 connections (wrk): tilemint-chartd with
# its cache (every request after the first is a hit), the same without it (--cache-mb 0), the same
# server answering one fixed byte (tilemint-chartd-fixed-answer: the HTTP layer's own limit), and the
# Go peer on Debian's skip2/go-qrcode (bench/peers/go-qrcode-chart). The cached and the fixed
# answers are measured in turns, three times each, and their medians compared. Prints requests per
# second and the ratios, and writes them to bench-results/chartd-cache.txt.
#
# Usage: bench/chartd/cache-wrk.sh [BUILD_DIR]      (default: build)
#   DURATION=10s   time of each wrk run
#   THREADS=4      server threads; the servers run on cores 0..THREADS-1, wrk on the others
#   PEER_PORT=18081
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
duration=${DURATION:-10s}
threads=${THREADS:-4}
peer_port=${PEER_PORT:-18081}
server=$build/chartd/tilemint-chartd
fixed=$build/bench/chartd/tilemint-chartd-fixed-answer
. "$root/bench/peers.sh"
peer=$(FindPeer go-qrcode-chart) || exit 1
[ -x "$server" ] && [ -x "$fixed" ] || { echo "build $build first (tilemint-chartd, tilemint-chartd-fixed-answer)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

# shellcheck source=wrk-common.sh
source "$root/bench/chartd/wrk-common.sh"

# start NAME COMMAND...: runs it on the server cores, waits for its "listening" line, prints its port
start() {
  local name=$1; shift
  taskset -c "$server_cpus" "$@" >"$work/$name.out" 2>&1 &
  echo $! >>"$work/pids"  # this runs inside $(...): the main shell never sees pids+=
  for _ in $(seq 600); do grep -q listening "$work/$name.out" && break; sleep 0.1; done
  local port
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/$name.out" | head -1)
  [ -n "$port" ] || { echo "$name did not start:" >&2; cat "$work/$name.out" >&2; exit 1; }
  echo "$port"
}
cached_port=$(start cached "$server" --listen 127.0.0.1:0 --threads "$threads")
uncached_port=$(start uncached "$server" --listen 127.0.0.1:0 --threads "$threads" --cache-mb 0)
fixed_port=$(start fixed "$fixed" --listen 127.0.0.1:0 --threads "$threads")
peer_port=$(HOST=127.0.0.1 PORT=$peer_port start peer "$peer")

big=$(python3 -c "print(''.join(chr(97 + i % 26) for i in range(1000)))")
sample_path="/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"
big_path="/chart?chs=999x999&cht=qr&chld=H&chl=$big"

rps() {  # URL: requests per second at 32 connections, after an unmeasured warm-up
  taskset -c "$client_cpus" wrk -t"$client_threads" -c32 -d2s "$1" >/dev/null
  local out
  out=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c32 -d"$duration" "$1")
  echo "$out" >>"$work/wrk.log"
  echo "$out" | grep -q "Non-2xx" && echo "warning: non-2xx answers from $1" >&2
  echo "$out" | awk '/Requests\/sec/ { print $2 }'
}

report=$work/report.txt
{
  echo "cached answers at 32 connections, $(date -u +%FT%TZ), $cores cores, server threads $threads on cpus $server_cpus, wrk -t$client_threads on cpus $client_cpus, $duration each"
  printf "%-8s %12s %12s %12s %12s %10s %10s %10s\n" case cached uncached fixed_1B go_peer vs_fixed vs_go uncached_vs_go
} >"$report"
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
for name in sample big; do
  path=$sample_path; [ "$name" = big ] && path=$big_path
  # The cached answers and the fixed byte in turns, three times, as the machine's speed drifts.
  fixed_runs=() cached_runs=()
  for _ in 1 2 3; do
    fixed_runs+=("$(rps "http://127.0.0.1:$fixed_port$sample_path")")
    cached_runs+=("$(rps "http://127.0.0.1:$cached_port$path")")
  done
  f=$(median "${fixed_runs[@]}")
  c=$(median "${cached_runs[@]}")
  u=$(rps "http://127.0.0.1:$uncached_port$path")
  p=$(rps "http://127.0.0.1:$peer_port$path")
  awk -v n="$name" -v c="$c" -v u="$u" -v f="$f" -v p="$p" 'BEGIN {
    printf "%-8s %12.0f %12.0f %12.0f %12.0f %9.0f%% %9.1fx %9.1fx\n", n, c, u, f, p, 100 * c / f, c / p, u / p }' >>"$report"
done
cat "$report"
mkdir -p "$root/bench-results"
cp "$report" "$root/bench-results/chartd-cache.txt"
cat "$work/wrk.log" >>"$root/bench-results/chartd-cache.txt"
