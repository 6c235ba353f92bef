#!/usr/bin/env bash
# ./test runs every suite even when one fails, then lists the failed ones and exits 1; each suite gets a
# private TMPDIR and XDG_RUNTIME_DIR that are gone afterwards. ./test is run in a scratch tree where
# install-deps, cmake, ctest, clang and the CI scripts are stubs that write what they were asked to a log.
#   test-suites.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tests/deploy" "$tree/tests/web" "$tree/tests/windows" "$tree/deploy" "$work/bin" "$work/tmp"
cp "$src/test" "$tree/test"
stub() {  # path body
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
stub "$tree/scripts/install-deps" 'exit 0'
for script in scripts/check-format tests/web/browser-test.py tests/deploy/package.sh tests/deploy/systemd.sh deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh \
  tests/deploy/bare-debian.sh; do
  # Logged with its argument, if any: tests/deploy/bare-debian.sh:trixie.
  stub "$tree/$script" "echo \"ran $script\${1:+:\$1}\" >>\"\$LOG\"; [ \"\$FAIL_IN\" != $script\${1:+:\$1} ]"
done
stub "$work/bin/cmake" 'exit 0'
stub "$work/bin/clang" 'exit 0'
stub "$work/bin/clang++" 'exit 0'
# ctest --test-dir DIR ...: leaves a file in its TMPDIR and XDG_RUNTIME_DIR, which ./test must remove.
stub "$work/bin/ctest" 'echo "ctest $2 tmp=$TMPDIR" >>"$LOG"; touch "$TMPDIR/left" "$XDG_RUNTIME_DIR/left"; [ "$FAIL_IN" != "$2" ]'

# inject  CI    option      fail in                    status  failed suites listed      suites that must have run
while IFS='|' read -r inject ci option fail_in want_status want_failed want_ran; do
  name="inject=$inject ci=$ci $option fail_in=$fail_in"
  log=$work/log
  : >"$log"
  status=0
  out=$(env PATH="$work/bin:$PATH" LOG="$log" FAIL_IN="$fail_in" TMPDIR="$work/tmp" CI="$ci" \
    TILEMINT_TEST_INJECT_FAILURE="$inject" "$tree/test" $option 2>&1) || status=$?
  [ "$status" = "$want_status" ] || fail "$name: exit $status, not $want_status: $out"
  listed=$(sed -n 's/^test: [0-9]* of [0-9]* suites failed: //p' <<<"$out")
  [ "$listed" = "$want_failed" ] || fail "$name: failed suites listed '$listed', not '$want_failed'"
  ran=$(sed 's/ tmp=.*//' "$log" | awk '{ print $2 }' | tr '\n' ' ' | sed 's/ $//')
  [ "$ran" = "$want_ran" ] || fail "$name: ran '$ran', not '$want_ran'"
  grep -q "tmp=$work/tmp/" "$log" && ! grep -q "tmp=$work/tmp " "$log" || fail "$name: a suite ran in the common TMPDIR"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$name: left in TMPDIR: $(ls -A "$work/tmp")"
done <<'EOF_CASES'
1|true||-|1|injected-failure|scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
1|||-|1|injected-failure|scripts/check-format build build-fuzz
|||build|1|build|scripts/check-format build build-fuzz
|||scripts/check-format|1|format|scripts/check-format build build-fuzz
||--sanitize|build-fuzz|1|fuzz|scripts/check-format build build-fuzz build-sanitize build-tsan
|true||deploy/container-test.sh|1|container|scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
|true||tests/deploy/swarm.sh|1|swarm|scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
|true||tests/windows/windows-suite.sh|1|windows|scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
|true||tests/web/browser-test.py:build/chartd/tilemint-chartd|1|web|scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
|true||tests/deploy/bare-debian.sh:bookworm|1|bare|scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
|true||-|0||scripts/check-format build build-fuzz build-sanitize build-tsan tests/web/browser-test.py:build/chartd/tilemint-chartd tests/deploy/package.sh tests/deploy/bare-debian.sh:bookworm tests/deploy/bare-debian.sh:trixie tests/deploy/systemd.sh:bookworm tests/deploy/systemd.sh:trixie deploy/container-test.sh tests/deploy/swarm.sh tests/windows/windows-suite.sh
EOF_CASES

[ $failures -eq 0 ] || exit 1
echo "test-suites: every suite ran after a failure, the failed ones were listed, no temporary file was left"
