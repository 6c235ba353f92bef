#!/usr/bin/env bash
# Start-up benchmark of the window, side by side with Zint Barcode Studio in the same run, under Xvfb.
#   Tilemint: from process start to the first picture painted in Image1 (fetched from a local
#             tilemint-chartd), and its peak memory (VmHWM) until then.
#   Zint:     from process start to its main window being viewable, and its peak memory until then.
# Each program is started RUNS times (default 7, after one unmeasured warm-up each), alternating;
# medians are reported, with Tilemint's figures as ratios of Zint's.
#   bench/ui/startup.sh [BUILD_DIR]   (default: build; the script builds what it needs there)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${RUNS:-7}

./scripts/install-deps
for p in zint-qt; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo); DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$p"; }
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tilemint-first-paint tilemint-chartd >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Settings of both programs go to a scratch folder, so every run starts alike and nothing is left behind.
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

"$build/chartd/tilemint-chartd" --listen 127.0.0.1:0 >"$work/chartd.out" 2>&1 &
pids+=($!)
service=""
for _ in $(seq 100); do
  service=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/chartd.out" | head -1 || true)
  [ -n "$service" ] && break
  sleep 0.05
done
[ -n "$service" ] || { echo "startup.sh: tilemint-chartd did not start" >&2; cat "$work/chartd.out" >&2; exit 1; }

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"

now_ns() { date +%s%N; }

# Prints "<ms> <kB>" for one start of Tilemint.
tilemint_once() {
  local t0 line
  t0=$(now_ns)
  line=$("$build/bench/ui/tilemint-first-paint" "$service" 2>/dev/null)
  set -- $line
  [ "${1:-}" = first-paint-ns ] || { echo "startup.sh: no first paint from tilemint" >&2; exit 1; }
  echo "$(( ($2 - t0) / 1000000 )) $4"
}

# Prints "<ms> <kB>" for one start of Zint Barcode Studio.
zint_once() {
  local t0 pid id ms kb
  t0=$(now_ns)
  zint-qt >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 4000); do
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"Zint Barcode Studio/ {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q IsViewable; then break; fi
    id=""
    sleep 0.002
  done
  ms=$(( ($(now_ns) - t0) / 1000000 ))
  kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$id" ] || { echo "startup.sh: Zint's window did not appear" >&2; exit 1; }
  echo "$ms $kb"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

tilemint_once >/dev/null
zint_once >/dev/null
: >"$work/tilemint" ; : >"$work/zint"
for _ in $(seq "$runs"); do
  tilemint_once >>"$work/tilemint"
  zint_once >>"$work/zint"
done

t_ms=$(cut -d' ' -f1 "$work/tilemint" | median)
t_kb=$(cut -d' ' -f2 "$work/tilemint" | median)
z_ms=$(cut -d' ' -f1 "$work/zint" | median)
z_kb=$(cut -d' ' -f2 "$work/zint" | median)
report=$(awk -v tm="$t_ms" -v tk="$t_kb" -v zm="$z_ms" -v zk="$z_kb" -v n="$runs" 'BEGIN {
  printf "start-up, median of %d warm runs each, same Xvfb, same machine\n", n
  printf "%-34s %10s %12s\n", "", "time (ms)", "peak (MB)"
  printf "%-34s %10d %12.1f\n", "tilemint: start to first picture", tm, tk / 1024
  printf "%-34s %10d %12.1f\n", "zint-qt:  start to visible window", zm, zk / 1024
  printf "%-34s %10.2f %12.2f   (goal: below 0.50 and 0.60)\n", "ratio tilemint / zint", tm / zm, tk / zk
}')
echo "$report"
mkdir -p bench-results
echo "$report" >bench-results/ui-startup.txt
