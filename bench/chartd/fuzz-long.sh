#!/bin/sh
# The chart-query fuzz target for longer than the test suite does: SECONDS (default 600) of inputs.
# Usage: bench/chartd/fuzz-long.sh [SECONDS] [extra libFuzzer flags, e.g. -jobs=8 -workers=8]
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
exec "$here/../../tests/chartd/run-fuzz.sh" --work "${TMPDIR:-/tmp}/tilemint-chartd-fuzz-long" -- -max_total_time="$seconds" "$@"
