#!/usr/bin/env bash
# The files an installed copy is made of, checked by the tools that read them: systemd-analyze verify on
# the system and user units (any complaint fails, not only a refusal), the system service's exposure in
# `systemd-analyze security --offline` at most 2.0, desktop-file-validate with no hint at all,
# appstreamcli validate --pedantic with no remark, and the metainfo's releases against debian/changelog.
#   units.sh SOURCE_DIR PATH_TO_TILEMINT_CHARTD
set -euo pipefail
src=$1
chartd=$2
for tool in systemd-analyze desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The units as installed, naming the binary built here; Documentation=man:... looked up in our pages.
mkdir -p "$work/system" "$work/user" "$work/man/man8" "$work/run"
chmod 700 "$work/run"
cp "$src/chartd/tilemint-chartd.8" "$work/man/man8/"
sed "s|/usr/bin/tilemint-chartd|$chartd|" "$src/debian/tilemint-chartd.service" >"$work/system/tilemint-chartd.service"
cp "$src/debian/tilemint-chartd.socket" "$work/system/"
sed "s|@CMAKE_INSTALL_FULL_BINDIR@|$(dirname "$chartd")|" "$src/chartd/user/tilemint-chartd.service.in" \
  >"$work/user/tilemint-chartd.service"
cp "$src/chartd/user/tilemint-chartd.socket" "$work/user/"
grep -q "^ExecStart=$chartd " "$work/system/tilemint-chartd.service" || fail "system service: ExecStart is not /usr/bin/tilemint-chartd"

export MANPATH=$work/man XDG_RUNTIME_DIR=$work/run
for scope in system user; do
  if ! out=$(systemd-analyze "--$scope" verify "$work/$scope/tilemint-chartd.socket" "$work/$scope/tilemint-chartd.service" 2>&1) \
     || [ -n "$out" ]; then
    fail "systemd-analyze verify, $scope units: $out"
  fi
done

limit=2.0
report=$(systemd-analyze security --offline=true "$work/system/tilemint-chartd.service" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for tilemint-chartd.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$score" ]; then
  fail "no exposure level in: $report"
elif ! awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }'; then
  fail "exposure $score is over $limit; the settings that cost most:"
  grep '✗' <<<"$report" | sort -t' ' -k3 | head -20
fi

out=$(desktop-file-validate "$src/app/tilemint.desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
metainfo=$src/app/org.tilemint.tilemint.metainfo.xml
# Pedantic, and any remark fails; AppStream before 1.0 (Debian 12's 0.16) knows no <developer>, the element
# that replaced <developer_name>, and says so as its one remark.
out=$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
remarks=$(grep -E '^[EWIP]: ' <<<"$out" || true)
if dpkg --compare-versions "$(appstreamcli --version | sed -n 's/^AppStream version: //p')" lt 1.0; then
  remarks=$(grep -vE '^I: [^ ]+ unknown-tag developer$' <<<"$remarks" || true)
fi
[ -z "$remarks" ] || fail "appstreamcli validate --pedantic: $remarks"
# The metainfo's releases are the changelog's entries, newest first: each version with its date (UTC).
changelog=$(sed -n -e 's/^tilemint (\([^)]*\)).*/\1/p' -e 's/^ -- .*>  //p' "$src/debian/changelog" |
  paste -d'|' - - | while IFS='|' read -r version when; do echo "$version $(date -u -d "$when" +%F)"; done)
releases=$(sed -n 's/.*<release version="\([^"]*\)" date="\([^"]*\)".*/\1 \2/p' "$metainfo")
[ -n "$changelog" ] && [ "$releases" = "$changelog" ] ||
  fail "the metainfo's releases are not debian/changelog's entries:"$'\n'"$releases"$'\n'"against"$'\n'"$changelog"

[ $failures -eq 0 ] || exit 1
echo "units: verified; service exposure $score (at most $limit)"
