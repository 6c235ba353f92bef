#!/usr/bin/env bash
# The render goals as ratios from one run: today's build (OLD_BUILD) and this one on the same pinned
# cores, one after the other, and the Go peer: uncached and cached sample throughput (wrk, 32
# connections), and server CPU per request (from /proc, user + system) for 2000 bytes at 300x300 and
# the sample at 1000x1000. The Go peer keeps no cache: its sample answer stands for both of its rows.
#
# Usage: bench/chartd/goals.sh OLD_BUILD [NEW_BUILD]     (NEW_BUILD default: build)
#   DURATION=5s  ROUNDS=2  THREADS=4 (server cores 0..THREADS-1, wrk on the others)  PEER_PORT=18181
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=$(cd "$1" && pwd)/chartd/tilemint-chartd
new=$(cd "${2:-$root/build}" && pwd)/chartd/tilemint-chartd
duration=${DURATION:-5s}
threads=${THREADS:-4}
peer_port=${PEER_PORT:-18181}
. "$root/bench/peers.sh"
peer=$(FindPeer go-qrcode-chart) || exit 1
# shellcheck source=wrk-common.sh
source "$root/bench/chartd/wrk-common.sh"
# Other cores when those are busy with other work: SERVER_CPUS=8-11 CLIENT_CPUS=0-7,12-14.
server_cpus=${SERVER_CPUS:-$server_cpus}
client_cpus=${CLIENT_CPUS:-$client_cpus}

big=$(python3 -c "print(''.join(chr(97 + i % 26) for i in range(2000)))")
declare -A paths=(
  [sample]="/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"
  [big300]="/chart?chs=300x300&cht=qr&chld=L&chl=$big"
  [sample1000]="/chart?chs=1000x1000&cht=qr&chld=L&chl=Sample+Data%0D%0A"
)
ticks=$(getconf CLK_TCK)
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# name pid port path: "requests_per_second cpu_us_per_request"
measure() {
  local pid=$2 url="http://127.0.0.1:$3$4" before after out
  taskset -c "$client_cpus" wrk -t"$client_threads" -c32 -d2s "$url" >/dev/null
  before=$(cpu_of "$pid")
  out=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c32 -d"$duration" "$url")
  after=$(cpu_of "$pid")
  echo "$out" | awk -v cpu=$((after - before)) -v hz="$ticks" -v name="$1" '
    / requests in / { n = $1 } /Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF }
    END { if (bad != "") print "warning: " bad " non-2xx answers (" name ")" > "/dev/stderr";
          printf "%s %.2f\n", rps, 1e6 * cpu / hz / n }'
}

start_chartd() {  # binary name cache_mb: sets pid and port (in this shell, so that the exit stops it)
  taskset -c "$server_cpus" "$1" --listen 127.0.0.1:0 --threads "$threads" --cache-mb "$3" >"$work/$2.out" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 100); do grep -q listening "$work/$2.out" && break; sleep 0.05; done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/$2.out")
}
stop() { kill "$1"; wait "$1" 2>/dev/null || true; }

declare -A rps cpu
keep_best() {  # key rps cpu: the highest rate and the lowest CPU of the rounds
  if [ -z "${rps[$1]:-}" ] || awk -v a="$2" -v b="${rps[$1]}" 'BEGIN { exit !(a > b) }'; then rps[$1]=$2; fi
  if [ -z "${cpu[$1]:-}" ] || awk -v a="$3" -v b="${cpu[$1]}" 'BEGIN { exit !(a < b) }'; then cpu[$1]=$3; fi
}
run_server() {  # label binary
  local pid port case r c
  start_chartd "$2" "$1-uncached" 0
  for case in sample big300 sample1000; do
    read -r r c < <(measure "$1 $case" "$pid" "$port" "${paths[$case]}")
    keep_best "$1.$case" "$r" "$c"
  done
  stop "$pid"
  start_chartd "$2" "$1-cached" 64
  read -r r c < <(measure "$1 cached" "$pid" "$port" "${paths[sample]}")
  keep_best "$1.cached" "$r" "$c"
  stop "$pid"
}
load=$(cut -d' ' -f1 /proc/loadavg)
# The two builds take turns, ROUNDS times, and each figure is the best of its rounds: other work on a
# shared machine only ever slows a round down.
for _ in $(seq "${ROUNDS:-2}"); do
  run_server old "$old"
  run_server new "$new"
done
PEER_DIR=$root/build-peer PORT=$peer_port taskset -c "$server_cpus" "$peer" >"$work/peer.out" 2>&1 &
peer_pid=$!
pids+=($peer_pid)
for _ in $(seq 600); do grep -q listening "$work/peer.out" && break; sleep 0.1; done
grep -q listening "$work/peer.out" || { echo "the peer did not start:" >&2; cat "$work/peer.out" >&2; exit 1; }
go_pid=$(sed -n 's/.*(pid \([0-9]*\)).*/\1/p' "$work/peer.out")
for case in sample big300 sample1000; do
  read -r "rps[go.$case]" "cpu[go.$case]" < <(measure "go $case" "$go_pid" "$peer_port" "${paths[$case]}")
done

echo "goals, $(date -u +%FT%TZ), load average $load at the start, $(cut -d' ' -f1 /proc/loadavg) at the end; servers on cpus $server_cpus ($threads threads), wrk on $client_cpus, 32 connections, $duration each"
printf "%-12s %12s %12s %12s %10s %10s\n" case old_rps new_rps go_rps new/old new/go
for case in sample cached; do
  g=${rps[go.sample]}
  awk -v c=$case -v o="${rps[old.$case]}" -v n="${rps[new.$case]}" -v g="$g" \
    'BEGIN { printf "%-12s %12.0f %12.0f %12.0f %9.2fx %9.1fx\n", c, o, n, g, n / o, n / g }'
done
awk -v o="${rps[old.sample]}" -v oc="${rps[old.cached]}" -v n="${rps[new.sample]}" -v nc="${rps[new.cached]}" \
  -v ou="${cpu[old.sample]}" -v ocu="${cpu[old.cached]}" -v nu="${cpu[new.sample]}" -v ncu="${cpu[new.cached]}" \
  'BEGIN { printf "uncached/cached rate: old %.2fx, new %.2fx; by CPU per request (cached/uncached): old %.2fx, new %.2fx\n",
           o / oc, n / nc, ocu / ou, ncu / nu }'
printf "%-12s %12s %12s %12s %10s %10s\n" case old_cpu_us new_cpu_us go_cpu_us new/old new/go
for case in sample cached big300 sample1000; do
  g=${cpu[go.$case]:-${cpu[go.sample]}}
  awk -v c=$case -v o="${cpu[old.$case]}" -v n="${cpu[new.$case]}" -v g="$g" \
    'BEGIN { printf "%-12s %12.1f %12.1f %12.1f %9.2fx %9.3fx\n", c, o, n, g, n / o, n / g }'
done
