#!/bin/sh
# An installed program must not load the download module from the tree it was built in: that folder
# may be gone (a package's temporary build folder) and then anyone may create it. Runs a copy of a
# program that downloads as the window does outside the build tree, with no module beside it, on an
# address that needs the module (https on loopback), and reads the loader's log.
set -eu
probe=$1
built_module=$2
command -v timeout >/dev/null || { echo "timeout is missing; skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cp "$probe" "$dir/bin/tilemint"
status=0
LD_DEBUG=files LD_DEBUG_OUTPUT="$dir/ld" timeout 10 "$dir/bin/tilemint" https://127.0.0.1:9/ >/dev/null 2>"$dir/err" ||
  status=$?
cat "$dir"/ld.* >"$dir/log" 2>/dev/null || true
grep -q 'file=.*libtilemint-fetch' "$dir/log" || { echo "the copy never looked for its download module"; exit 1; }
if grep -F "file=$built_module " "$dir/log" >/dev/null; then
  echo "a copy outside the build tree loaded $built_module"
  exit 1
fi
[ "$status" -eq 1 ] && grep -q "The download module could not be loaded" "$dir/err" ||
  { echo "the missing module was not reported (exit $status): $(cat "$dir/err")"; exit 1; }
