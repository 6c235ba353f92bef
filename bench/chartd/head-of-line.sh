#!/usr/bin/env bash
# Head of line: the sample request's p99 on its own keep-alive connection while 32 connections (wrk)
# ask for 999x999 level H pictures of 1000 bytes, against its p99 unloaded, both from the same server
# process, with no answer cache so that every picture is drawn (goal: at most 3x). Runs RUNS times in
# a row at the default thread count and at --threads 2. The server is pinned to SERVER_CPUS, the load
# and the probe to CLIENT_CPUS.
#
# Usage: bench/chartd/head-of-line.sh [BUILD_DIR]     (default: build)
#   RUNS=3  PROBES=1000 (5 ms apart)  SERVER_CPUS=0-3  CLIENT_CPUS=4-(last)  THREAD_SETTINGS="default 2"
#   CHARTD_ARGS=...  more arguments for the server (default "--cache-mb 0");  SERVER=path  another binary
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
server=${SERVER:-$build/chartd/tilemint-chartd}
client=$build/bench/chartd/tilemint_chartd_flood
[ -x "$server" ] && [ -x "$client" ] || { echo "build $build first (tilemint-chartd, tilemint_chartd_flood)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
runs=${RUNS:-3}
probes=${PROBES:-1000}
read -r -a chartd_args <<<"${CHARTD_ARGS:---cache-mb 0}"
threads=4
# shellcheck source=wrk-common.sh
source "$root/bench/chartd/wrk-common.sh"
server_cpus=${SERVER_CPUS:-$server_cpus}
client_cpus=${CLIENT_CPUS:-$client_cpus}

big=$(python3 -c "print(''.join(chr(97 + i % 26) for i in range(1000)))")
big_url_path="/chart?chs=999x999&cht=qr&chld=H&chl=$big"
p99() { awk '{ for (i = 1; i < NF; i++) if ($i == "p99_us") print $(i + 1) }'; }
failed() { awk '{ for (i = 1; i < NF; i++) if ($i == "failed") print $(i + 1) }'; }

run() {  # threads: prints "loaded_us unloaded_us load_rps failed"
  local args=() pid port unloaded loaded load
  [ "$1" = default ] || args=(--threads "$1")
  taskset -c "$server_cpus" "$server" --listen 127.0.0.1:0 "${args[@]}" "${chartd_args[@]}" >"$work/server.out" 2>&1 &
  pid=$!
  echo "$pid" >>"$work/pids"
  for _ in $(seq 100); do grep -q listening "$work/server.out" && break; sleep 0.05; done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/server.out")
  [ -n "$port" ] || { cat "$work/server.out" >&2; exit 1; }
  taskset -c "$client_cpus" wrk -t"$client_threads" -c32 -d2s "http://127.0.0.1:$port$big_url_path" >/dev/null
  taskset -c "$client_cpus" "$client" probe "$port" 200 keep-alive >/dev/null
  unloaded=$(taskset -c "$client_cpus" "$client" probe "$port" "$probes" keep-alive)
  # The load outlasts the probe: 1 s before it, the probe's 5 ms gaps and its answers, and some spare.
  taskset -c "$client_cpus" wrk -t"$client_threads" -c32 -d"$((probes * 6 / 1000 + 4))s" \
    "http://127.0.0.1:$port$big_url_path" >"$work/wrk.out" &
  load=$!
  sleep 1
  loaded=$(taskset -c "$client_cpus" "$client" probe "$port" "$probes" keep-alive)
  kill -INT "$load" 2>/dev/null || true
  wait "$load" || true
  kill "$pid"
  wait "$pid" || true
  echo "$(echo "$loaded" | p99) $(echo "$unloaded" | p99) $(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out") \
$(( $(echo "$loaded" | failed) + $(echo "$unloaded" | failed) ))"
}

report=$work/report.txt
echo "head of line, $(date -u +%FT%TZ), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); server on cpus $server_cpus (${chartd_args[*]}), wrk and the probe on $client_cpus; $probes probes 5 ms apart" >"$report"
worst=0
for setting in ${THREAD_SETTINGS:-default 2}; do
  for i in $(seq "$runs"); do
    read -r loaded unloaded rate bad < <(run "$setting")
    awk -v s="$setting" -v i="$i" -v l="$loaded" -v u="$unloaded" -v r="$rate" -v b="$bad" 'BEGIN {
      printf "threads %-7s run %d: sample p99 %.3f ms loaded (32 connections of 999x999 H, %.0f/s), %.3f ms unloaded: %.2fx (goal <= 3)%s\n",
        s, i, l / 1000, r, u / 1000, l / u, (b > 0 ? sprintf(", %d failed", b) : "") }' | tee -a "$report"
    worst=$(awk -v w="$worst" -v l="$loaded" -v u="$unloaded" 'BEGIN { r = l / u; print (r > w ? r : w) }')
  done
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg); worst ratio ${worst}x" | tee -a "$report"
mkdir -p "$root/bench-results"
cp "$report" "$root/bench-results/chartd-head-of-line.txt"
