#!/usr/bin/env bash
# The render goals as ratios from one run: today's build (OLD_BUILD), this one, nginx and the Go peer on
# the same pinned cores, taking turns: uncached and cached sample throughput (wrk, 64 connections), and
# server CPU per request (from /proc, user + system) for 2000 bytes at 300x300 and the sample at
# 1000x1000. nginx is the HTTP floor: as many workers as server threads, pinned one a core, serving the
# sample's answer bytes (as this build sends them) from a file with keep-alive, open_file_cache and
# no access log; each rate is also shown against it. The Go peer keeps no cache: its sample answer
# stands for both of its rows.
#
# Usage: bench/chartd/goals.sh OLD_BUILD [NEW_BUILD]     (NEW_BUILD default: build)
#   DURATION=3s  ROUNDS=3  THREADS=4 (server cores 0..THREADS-1, wrk on the others)  CONNECTIONS=64
#   WRK_THREADS=6  PEER_PORT=18181
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=$(cd "$1" && pwd)/chartd/tilemint-chartd
new=$(cd "${2:-$root/build}" && pwd)/chartd/tilemint-chartd
duration=${DURATION:-3s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
peer_port=${PEER_PORT:-18181}
. "$root/bench/peers.sh"
peer=$(FindPeer go-qrcode-chart) || exit 1
# shellcheck source=wrk-common.sh
source "$root/bench/chartd/wrk-common.sh"
# Other cores when those are busy with other work: SERVER_CPUS=8-11 CLIENT_CPUS=0-7,12-14.
server_cpus=${SERVER_CPUS:-$server_cpus}
client_cpus=${CLIENT_CPUS:-$client_cpus}
client_threads=${WRK_THREADS:-6}
nginx=$(command -v nginx || ls /usr/sbin/nginx 2>/dev/null || true)
[ -n "$nginx" ] || { echo "goals: nginx is missing (scripts/install-deps bench)" >&2; exit 1; }

big=$(python3 -c "print(''.join(chr(97 + i % 26) for i in range(2000)))")
declare -A paths=(
  [sample]="/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"
  [big300]="/chart?chs=300x300&cht=qr&chld=L&chl=$big"
  [sample1000]="/chart?chs=1000x1000&cht=qr&chld=L&chl=Sample+Data%0D%0A"
)
ticks=$(getconf CLK_TCK)
# The CPU ticks of a process and its children (nginx's workers), user and system.
cpu_of() {
  local pid total=0
  for pid in "$1" $(ps --ppid "$1" -o pid= 2>/dev/null); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# name pid port path: "requests_per_second cpu_us_per_request"
measure() {
  local pid=$2 url="http://127.0.0.1:$3$4" before after out
  taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d2s "$url" >/dev/null
  before=$(cpu_of "$pid")
  out=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"$duration" "$url")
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

# nginx serves the sample's bytes, as the new build answers them, at /chart whatever the query.
mkdir -p "$work/nginx/temp"
chmod 755 "$work" "$work/nginx"
start_chartd "$new" bytes 0
curl -sf --noproxy '*' -o "$work/nginx/sample.png" "http://127.0.0.1:$port${paths[sample]}"
stop "$pid"
chmod 644 "$work/nginx/sample.png"
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
$([ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;")
daemon off;
worker_processes $threads;
worker_cpu_affinity auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    open_file_cache max=16 inactive=60s;
    open_file_cache_valid 60s;
    client_body_temp_path $work/nginx/temp;
    proxy_temp_path $work/nginx/temp;
    fastcgi_temp_path $work/nginx/temp;
    uwsgi_temp_path $work/nginx/temp;
    scgi_temp_path $work/nginx/temp;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /chart { default_type image/png; alias $work/nginx/sample.png; }
    }
}
CONF
start_nginx() {  # sets pid and port; its workers are pinned to the server cores, one a core
  taskset -c "$server_cpus" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    >"$work/nginx/out" 2>&1 &
  pid=$!
  pids+=($pid)
  port=$nginx_port
  for _ in $(seq 100); do
    curl -sf --noproxy '*' -o "$work/nginx/served" "http://127.0.0.1:$port${paths[sample]}" && break
    sleep 0.05
  done
  [ -s "$work/nginx/served" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/out" "$work/nginx/error.log" >&2; exit 1; }
  cmp -s "$work/nginx/sample.png" "$work/nginx/served" || { echo "nginx does not serve the sample's bytes" >&2; exit 1; }
}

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
run_nginx() {
  local pid port r c
  start_nginx
  read -r r c < <(measure "nginx sample" "$pid" "$port" "${paths[sample]}")
  keep_best nginx.sample "$r" "$c"
  stop "$pid"
}
load=$(cut -d' ' -f1 /proc/loadavg)
# nginx and the two builds take turns, ROUNDS times, and each figure is the best of its rounds: other
# work on a shared machine only ever slows a round down.
for _ in $(seq "${ROUNDS:-3}"); do
  run_nginx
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

echo "goals, $(date -u +%FT%TZ), load average $load at the start, $(cut -d' ' -f1 /proc/loadavg) at the end; servers on cpus $server_cpus ($threads threads, nginx $threads workers), wrk -t$client_threads on $client_cpus, $connections connections, $duration each, best of ${ROUNDS:-3} rounds"
printf "%-12s %10s %10s %10s %10s %9s %9s %9s %9s\n" case nginx_rps old_rps new_rps go_rps old/nginx new/nginx new/old new/go
for case in sample cached; do
  awk -v c=$case -v x="${rps[nginx.sample]}" -v o="${rps[old.$case]}" -v n="${rps[new.$case]}" -v g="${rps[go.sample]}" \
    'BEGIN { printf "%-12s %10.0f %10.0f %10.0f %10.0f %8.2fx %8.2fx %8.2fx %8.1fx\n", c, x, o, n, g, o / x, n / x, n / o, n / g }'
done
awk -v x="${rps[nginx.sample]}" -v g="${rps[go.sample]}" 'BEGIN { printf "go/nginx rate: %.3fx\n", g / x }'
awk -v o="${rps[old.sample]}" -v oc="${rps[old.cached]}" -v n="${rps[new.sample]}" -v nc="${rps[new.cached]}" \
  -v ou="${cpu[old.sample]}" -v ocu="${cpu[old.cached]}" -v nu="${cpu[new.sample]}" -v ncu="${cpu[new.cached]}" \
  'BEGIN { printf "uncached/cached rate: old %.2fx, new %.2fx; by CPU per request (cached/uncached): old %.2fx, new %.2fx\n",
           o / oc, n / nc, ocu / ou, ncu / nu }'
printf "%-12s %10s %10s %10s %10s %9s %9s %9s\n" case nginx_cpu_us old_cpu_us new_cpu_us go_cpu_us new/nginx new/old new/go
for case in sample cached big300 sample1000; do
  g=${cpu[go.$case]:-${cpu[go.sample]}}
  awk -v c=$case -v x="${cpu[nginx.sample]}" -v o="${cpu[old.$case]}" -v n="${cpu[new.$case]}" -v g="$g" \
    'BEGIN { printf "%-12s %10.1f %10.1f %10.1f %10.1f %8.2fx %8.2fx %8.3fx\n", c, x, o, n, g, n / x, n / o, n / g }'
done
