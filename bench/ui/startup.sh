#!/usr/bin/env bash
# Start-up benchmark, measured from outside the program as a user sees it: the start-up judge
# (bench/ui/judge/measure) times launch to the QR picture on screen and the peak memory
# of build/app/tilemint, interleaved in one run under its own Xvfb with Zint Barcode Studio (a peer)
# and the floor (a bare Qt 6 window with the same controls). Its last line holds the ratios; the whole
# report is also saved to bench-results/ui-startup.txt.
#   bench/ui/startup.sh [BUILD_DIR]   (ROUNDS=N, default 15; STARTUP_JUDGE=path to the judge's measure)
# The program asks the address it was built with; when nothing answers there and it is the default
# local one, tilemint-chartd is started on it for the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
judge=${STARTUP_JUDGE:-bench/ui/judge/measure}
[ -x "$judge" ] || { echo "startup.sh: no start-up judge at $judge (set STARTUP_JUDGE)" >&2; exit 1; }

./scripts/install-deps run bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tilemint tilemint-chartd >/dev/null

service=$(sed -n 's/^TILEMINT_CHART_SERVICE:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
chartd=""
cleanup() {
  [ -z "$chartd" ] || { kill "$chartd" 2>/dev/null || true; wait "$chartd" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

answers() { curl -s -o /dev/null --noproxy '*' --max-time 2 "$1/"; }
if ! answers "$service"; then
  [ "$service" = http://127.0.0.1:24278 ] ||
    { echo "startup.sh: nothing answers at $service, the program's service address" >&2; exit 1; }
  "$build/chartd/tilemint-chartd" --listen 127.0.0.1:24278 >/dev/null 2>&1 &
  chartd=$!
  for _ in $(seq 50); do answers "$service" && break; sleep 0.1; done
fi

mkdir -p bench-results
TMPDIR=$work "$judge" --rounds "${ROUNDS:-15}" "$build/app/tilemint" | tee bench-results/ui-startup.txt
