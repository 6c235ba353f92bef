#!/bin/sh
# An installed program must not load the download module from the tree it was built in: that folder
# may be gone (a package's temporary build folder) and then anyone may create it. Runs a copy of the
# program outside the build tree, with no module beside it, and reads the loader's log.
set -eu
program=$1
built_module=$2
command -v timeout >/dev/null || { echo "timeout is missing; skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cp "$program" "$dir/bin/tilemint"
QT_QPA_PLATFORM=offscreen LD_DEBUG=files LD_DEBUG_OUTPUT="$dir/ld" timeout 3 "$dir/bin/tilemint" >/dev/null 2>&1 || true
cat "$dir"/ld.* >"$dir/log" 2>/dev/null || true
grep -q 'file=.*libtilemint-fetch' "$dir/log" || { echo "the copy never looked for its download module"; exit 1; }
if grep -F "file=$built_module " "$dir/log" >/dev/null; then
  echo "a copy outside the build tree loaded $built_module"
  exit 1
fi
