#!/bin/sh
# A fuzz target for longer than the test suite runs it: SECONDS (default 600) of inputs.
# Usage: bench/fuzz-long.sh chartd|png [SECONDS] [extra libFuzzer flags, e.g. -jobs=8 -workers=8]
here=$(cd "$(dirname "$0")" && pwd)
name=${1:?usage: bench/fuzz-long.sh chartd|png [SECONDS] [libFuzzer flags]}
shift
seconds=${1:-600}
[ $# -gt 0 ] && shift
exec "$here/../tests/fuzz/run-fuzz.sh" "$name" --work "${TMPDIR:-/tmp}/tilemint-fuzz-long-$name" -- -max_total_time="$seconds" "$@"
