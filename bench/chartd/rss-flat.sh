#!/usr/bin/env bash
# Resident memory of tilemint-chartd across a million requests (a mix of pictures small and large,
# refused requests and unknown paths, over 32 keep-alive connections): the RSS after a warm-up of
# 100,000 requests and after 1,000,000 more must stay within 10 %.
# MIX=random sends a new random text every time instead, so that the cache (CACHE_MB, default the
# server's 64) is full after the warm-up and keeps dropping old pictures for new ones.
# Usage: bench/chartd/rss-flat.sh [BUILD_DIR]    (REQUESTS=1000000 THREADS=4 MIX=random CACHE_MB=64)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
requests=${REQUESTS:-1000000}
threads=${THREADS:-4}
wrk_threads=4
mix=$here/rss-${MIX:-mix}.lua
[ -f "$mix" ] || { echo "no wrk script $mix (MIX is mix or random)" >&2; exit 1; }
cache=()
[ -n "${CACHE_MB:-}" ] && cache=(--cache-mb "$CACHE_MB")
server=$build/chartd/tilemint-chartd
[ -x "$server" ] || { echo "build $build first" >&2; exit 1; }
cores=$(nproc)
client_cpus="$threads-$((cores - 1))"; [ "$cores" -gt "$threads" ] || client_cpus="0-$((cores - 1))"

work=$(mktemp -d)
"$server" --listen 127.0.0.1:0 --threads "$threads" "${cache[@]}" >"$work/server.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q listening "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/server.out")
rss() { awk '/VmRSS/ { print $2 }' "/proc/$pid/status"; }

done_total=0
load() { # at least $1 more requests, in 10-second runs of wrk (it cannot stop at a count)
  local goal=$(( done_total + $1 )) out n
  while [ "$done_total" -lt "$goal" ]; do
    out=$(taskset -c "$client_cpus" wrk -t$wrk_threads -c32 -d10s -s "$mix" "http://127.0.0.1:$port/")
    n=$(echo "$out" | awk '/requests in/ { print $1 }')
    [ -n "$n" ] && [ "$n" -gt 0 ] || { echo "$out" >&2; exit 1; }
    done_total=$(( done_total + n ))
    echo "$out" | grep -q "Socket errors" && echo "$out" | grep "Socket errors"
    echo "  $done_total requests so far, RSS $(rss) KiB"
  done
}
echo "start: $(rss) KiB"
load 100000
before=$(rss)
echo "after $done_total requests (warm): $before KiB"
warm=$done_total
load "$requests"
after=$(rss)
echo "after $(( done_total - warm )) more: $after KiB"
awk -v a="$before" -v b="$after" 'BEGIN { d = 100 * (b - a) / a; printf "RSS change: %+.1f %% (goal: within 10 %%)\n", d; exit (d > 10 || d < -10) }'
