#!/usr/bin/env bash
# Builds the Debian source and binary packages with scripts/build-deb (lintian must find no error or
# warning in any) and checks what each binary package holds: the files a user needs, the window's
# dependency on the service, and the maintainer scripts that dh_installsystemd writes: the socket
# enabled, started and never stopped on an upgrade, the service only restarted after one.
# tests/deploy/systemd.sh then boots the packages under systemd and runs their autopkgtest
# (debian/tests/control), which needs the system socket running.
#   tests/deploy/package.sh     (from anywhere; writes the packages to dist/)
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-deb
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb() { ls dist/"$1"_*.deb 2>/dev/null | head -1; }
while read -r package file; do
  path=$(deb "$package")
  [ -n "$path" ] || { fail "no $package package in dist/"; continue; }
  dpkg-deb -c "$path" | awk '{ print $NF }' | grep -qx "\./$file" || fail "$package lacks /$file"
done <<'EOF_FILES'
tilemint-chartd usr/bin/tilemint-chartd
tilemint-chartd lib/systemd/system/tilemint-chartd.socket
tilemint-chartd lib/systemd/system/tilemint-chartd.service
tilemint-chartd usr/share/man/man8/tilemint-chartd.8.gz
tilemint-chartd usr/share/doc/tilemint-chartd/copyright
tilemint usr/bin/tilemint
tilemint usr/lib/x86_64-linux-gnu/tilemint/libtilemint-fetch.so
tilemint usr/share/applications/tilemint.desktop
tilemint usr/share/metainfo/org.tilemint.tilemint.metainfo.xml
tilemint usr/share/icons/hicolor/scalable/apps/tilemint.svg
tilemint usr/share/icons/hicolor/16x16/apps/tilemint.png
tilemint usr/share/icons/hicolor/32x32/apps/tilemint.png
tilemint usr/share/icons/hicolor/48x48/apps/tilemint.png
tilemint usr/share/icons/hicolor/64x64/apps/tilemint.png
tilemint usr/share/icons/hicolor/128x128/apps/tilemint.png
tilemint usr/share/icons/hicolor/256x256/apps/tilemint.png
tilemint usr/share/man/man1/tilemint.1.gz
tilemint usr/share/doc/tilemint/copyright
EOF_FILES

# Neither package carries the other's files, nor the per-user units meant for installs from source.
dpkg-deb -c "$(deb tilemint-chartd)" | grep -E 'bin/tilemint$|systemd/user' && fail "tilemint-chartd holds files it should not"
dpkg-deb -c "$(deb tilemint)" | grep -E 'chartd|systemd' && fail "tilemint holds files of the service"

dpkg-deb -f "$(deb tilemint)" Depends | grep -q 'tilemint-chartd (= ' || fail "tilemint does not depend on tilemint-chartd"
scripts=$(mktemp -d)
trap 'rm -rf "$scripts"' EXIT
dpkg-deb -e "$(deb tilemint-chartd)" "$scripts"
grep -q "deb-systemd-helper enable 'tilemint-chartd.socket'" "$scripts/postinst" || fail "postinst does not enable the socket"
grep -q "deb-systemd-invoke start 'tilemint-chartd.socket'" "$scripts/postinst" || fail "postinst does not start the socket"
grep -q "deb-systemd-invoke try-restart 'tilemint-chartd.service'" "$scripts/postinst" ||
  fail "postinst does not restart a running service after an upgrade"
grep -qs "deb-systemd-invoke stop" "$scripts/preinst" && fail "preinst stops a unit before an upgrade"
grep -q "deb-systemd-invoke stop 'tilemint-chartd.socket'" "$scripts/prerm" || fail "prerm does not stop the socket on removal"
grep -q "deb-systemd-invoke stop 'tilemint-chartd.service'" "$scripts/prerm" && fail "prerm stops the service on its own"
grep -q "deb-systemd-helper purge 'tilemint-chartd.socket'" "$scripts/postrm" || fail "postrm does not purge the socket's state"

[ $failures -eq 0 ] || exit 1
echo "package: both packages built, lintian clean, contents as expected"
