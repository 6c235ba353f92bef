#!/usr/bin/env bash
# tilemint-chartd under hostile and heavy load, figures as ratios from this one run:
#  1. flood: 5,000 idle and 1,100 slowloris connections (one byte every 2 s) held by one process,
#     each reopened as soon as the server closes it; a new client's sample request, p99 (goal: under
#     50 ms), and the server's RSS early in the flood against late in it (goal: within 10 %);
#  2. head of line: 32 connections asking for 999x999 level H pictures of 1000 bytes (wrk); the
#     sample request on its own keep-alive connection, p99 loaded against unloaded (goal: at most 3x);
#  3. throughput at 32 connections (wrk), against the Go peer on skip2/go-qrcode.
# 1 and 2 run at the default thread count and at --threads 2.
#
# Usage: bench/chartd/flood.sh [BUILD_DIR]     (default: build)
#   OLD_SERVER=path   also run 2 and 3 against another tilemint-chartd binary (e.g. an older build)
#   DURATION=10s      each wrk run of 3;  FLOOD_SECONDS=30  each flood
#   PARTS="1 2 3"     which of the three to run
#   CHARTD_ARGS=...   more arguments for this build's server, e.g. "--cache-mb 0" so that 2 draws every picture
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
duration=${DURATION:-10s}
flood_seconds=${FLOOD_SECONDS:-30}
parts=" ${PARTS:-1 2 3} "
read -r -a chartd_args <<<"${CHARTD_ARGS:-}"
server=$build/chartd/tilemint-chartd
client=$build/bench/chartd/tilemint_chartd_flood
old=${OLD_SERVER:-}
. "$root/bench/peers.sh"
go_peer=$(FindPeer go-qrcode-chart) || exit 1
[ -x "$server" ] && [ -x "$client" ] || { echo "build $build first (tilemint-chartd, tilemint_chartd_flood)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

. "$root/bench/scratch.sh"

big=$(python3 -c "print(''.join(chr(97 + i % 26) for i in range(1000)))")
sample_path="/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"
big_path="/chart?chs=999x999&cht=qr&chld=H&chl=$big"
report=$work/report.txt

start_server() {  # binary, arguments...; sets pid and port
  "$@" --listen 127.0.0.1:0 >"$work/server.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 50); do grep -q listening "$work/server.out" && break; sleep 0.1; done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/server.out")
  [ -n "$port" ] || { cat "$work/server.out" >&2; exit 1; }
}
stop_server() { kill "$pid"; wait "$pid" || true; }
rss() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
p99() { awk '{ for (i = 1; i < NF; i++) if ($i == "p99_us") print $(i + 1) }'; }
failed() { awk '{ for (i = 1; i < NF; i++) if ($i == "failed") print $(i + 1) }'; }
rps() { awk '/Requests\/sec/ { print $2 }'; }

echo "tilemint-chartd flood and head-of-line, $(date -u +%FT%TZ), $(nproc) cores" >"$report"

# 1. The flood.
[[ $parts == *" 1 "* ]] && for threads in default 2; do
  args=(); [ "$threads" = default ] || args=(--threads "$threads")
  start_server "$server" "${args[@]}" "${chartd_args[@]}"
  "$client" probe "$port" 200 new >/dev/null
  unloaded=$("$client" probe "$port" 500 new)
  "$client" flood "$port" 5000 1100 "$flood_seconds" >"$work/flood.out" &
  flood=$!
  pids+=("$flood")
  sleep 5
  early=$(rss "$pid")
  loaded=$("$client" probe "$port" 1000 new)
  wait "$flood" || true
  late=$(rss "$pid")
  "$client" probe "$port" 50 new >/dev/null  # still serving afterwards
  stop_server
  awk -v t="$threads" -v u="$(echo "$unloaded" | p99)" -v l="$(echo "$loaded" | p99)" -v f="$(echo "$loaded" | failed)" \
      -v e="$early" -v a="$late" -v o="$(tail -1 "$work/flood.out")" 'BEGIN {
    printf "flood, threads %s: new client sample p99 %.1f ms under flood (goal < 50), %.1fx unloaded (%.2f ms), %d failed; RSS late/early %.3f (%d/%d KiB; goal within 10 %%); flood at the end: %s\n",
      t, l / 1000, l / u, u / 1000, f, a / e, a, e, o }' >>"$report"
done

# 2. Head of line.
hol() {  # label, binary, arguments...
  local label=$1; shift
  start_server "$@"
  wrk -t2 -c32 -d2s "http://127.0.0.1:$port$big_path" >/dev/null  # warm-up
  "$client" probe "$port" 200 keep-alive >/dev/null
  local unloaded loaded
  unloaded=$("$client" probe "$port" 1000 keep-alive)
  wrk -t4 -c32 -d12s "http://127.0.0.1:$port$big_path" >"$work/wrk-hol.out" &
  local load=$!
  sleep 1
  loaded=$("$client" probe "$port" 1000 keep-alive)
  wait "$load" || true
  stop_server
  awk -v n="$label" -v u="$(echo "$unloaded" | p99)" -v l="$(echo "$loaded" | p99)" -v r="$(rps <"$work/wrk-hol.out")" 'BEGIN {
    printf "head of line, %s: sample p99 %.2f ms with 32 connections of 999x999 H (%.0f/s), %.2f ms unloaded: %.2fx (goal <= 3)\n", n, l / 1000, r, u / 1000, l / u }' >>"$report"
}
if [[ $parts == *" 2 "* ]]; then
hol "threads default" "$server" "${chartd_args[@]}"
hol "threads 2" "$server" --threads 2 "${chartd_args[@]}"
fi
if [[ $parts == *" 2 "* ]] && [ -n "$old" ]; then
  hol "OLD_SERVER threads default" "$old"
  hol "OLD_SERVER threads 2" "$old" --threads 2
fi

# 3. Throughput against the Go peer.
if [[ $parts == *" 3 "* ]]; then
go_port=${GO_PORT:-18081}
PORT=$go_port "$go_peer" >"$work/go.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$go_port$sample_path" && break; sleep 0.1; done
throughput() {  # url
  wrk -t4 -c32 -d2s "$1" >/dev/null
  wrk -t4 -c32 -d"$duration" "$1" | rps
}
start_server "$server"
new_sample=$(throughput "http://127.0.0.1:$port$sample_path")
new_big=$(throughput "http://127.0.0.1:$port$big_path")
stop_server
old_sample=0 old_big=0
if [ -n "$old" ]; then
  start_server "$old"
  old_sample=$(throughput "http://127.0.0.1:$port$sample_path")
  old_big=$(throughput "http://127.0.0.1:$port$big_path")
  stop_server
fi
go_sample=$(throughput "http://127.0.0.1:$go_port$sample_path")
go_big=$(throughput "http://127.0.0.1:$go_port$big_path")
for row in "sample $new_sample $old_sample $go_sample" "999x999H $new_big $old_big $go_big"; do
  read -r name n o g <<<"$row"
  awk -v name="$name" -v n="$n" -v o="$o" -v g="$g" 'BEGIN {
    printf "throughput %s at 32 connections: %.0f/s, %.1fx the Go peer (%.0f/s)", name, n, n / g, g
    if (o > 0) printf ", %.2fx OLD_SERVER (%.0f/s)", n / o, o
    printf "\n" }' >>"$report"
done
fi

cat "$report"
mkdir -p "$root/bench-results"
cp "$report" "$root/bench-results/chartd-flood.txt"
