#!/usr/bin/env bash
# The README's commands on a bare Debian (mmdebstrap --variant=apt, nothing added) of the release given,
# as a user with passwordless sudo, in a container with this tree copied in:
#   - for a user with neither root nor sudo, scripts/install-deps stops before apt and names the command
#     to run as root;
#   - ./test's dependency step through sudo prints one line per set and no debconf fallback;
#   - it leaves no system service it brought enabled (nginx.service);
#   - ./test then passes with no test skipped, so the sets name every tool the tests call;
#   - ./run, without a display, saves a screenshot that reads back as the sample text;
#   - scripts/build-deb builds both packages (lintian clean), apt installs them, and the installed window
#     shows the sample too; the packages are copied to dist/RELEASE/ (tests/deploy/systemd.sh boots them);
#   - and nothing is left in /tmp.
# ./test runs its normal suites (format, build, fuzz) there. The base image is kept for the day (REBUILD_BASE=1
# makes it again). Needs root (or sudo) for podman.
#   tests/deploy/bare-debian.sh [RELEASE]     bookworm (the default) or trixie
#   CPUS=0-3                                  confines the container to those cores
#   DEBIAN_MIRROR=http://deb.debian.org/debian
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../deploy/podman-common.sh
. "$root/deploy/podman-common.sh" bare-debian
release=${1:-bookworm}
base=localhost/tilemint/$release-bare:$(day_tag apt)

need_tools -q podman mmdebstrap runc uidmap
make_work
make_base_image "$base" apt "" ""
mkdir "$work/out"

# The files git knows of or would add, as they are now; without git, the tree but the build folders.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard | tar -C "$root" --null -T - -cf "$work/tree.tar"
else
  tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./bench-results -cf "$work/tree.tar" .
fi
cat >"$work/inside.sh" <<'EOF_INSIDE'
set -euo pipefail
fail() { echo "bare-debian: FAIL: $*"; exit 1; }
# Debian 13's bare root has no useradd (passwd is not essential there): the users are written in.
add_user() {  # name uid
  echo "$1:x:$2:$2::/home/$1:/bin/bash" >>/etc/passwd
  echo "$1:*:20000:0:99999:7:::" >>/etc/shadow
  echo "$1:x:$2:" >>/etc/group
  mkdir -m 755 "/home/$1" && chown "$2:$2" "/home/$1"
}
add_user plain 1001
add_user dev 1002
mkdir /src
tar -C /src -xf /host/tree.tar
chown -R dev: /src
cd /src

before=$(dpkg-query -W | wc -l)
status=0
out=$(su plain -c './scripts/install-deps run' 2>&1) || status=$?
[ $status -ne 0 ] || fail "install-deps without root and sudo succeeded: $out"
grep -q 'as root, run:' <<<"$out" && grep -q 'apt-get install --no-install-recommends .*qt6-base-dev' <<<"$out" ||
  fail "install-deps without root and sudo does not name the command: $out"
[ "$(dpkg-query -W | wc -l)" = "$before" ] || fail "install-deps without root and sudo installed something"

apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo >/dev/null
echo 'dev ALL=(ALL) NOPASSWD:ALL' >/etc/sudoers.d/dev
rm -rf /var/lib/apt/lists/* /tmp/* /tmp/.[!.]* 2>/dev/null || true

t0=$(date +%s)
out=$(su dev -c './scripts/install-deps run test' 2>&1) || fail "the dependency step failed: $out"
echo "$out"
echo "bare-debian: the dependency step took $(($(date +%s) - t0)) s; $(dpkg-query -W | wc -l) packages now"
grep -vqE '^Installing [0-9]+ packages \([0-9.,]+ [kMG]B\) for: (run|test)$' <<<"$out" &&
  fail "the dependency step printed more than one line per set"
[ "$(grep -c '^Installing' <<<"$out")" = 2 ] || fail "the dependency step did not print a line for each set"
state=$(systemctl is-enabled nginx.service 2>&1 || true)
[ "$state" != enabled ] || fail "nginx.service is left enabled"

t0=$(date +%s)
status=0
su dev -c './test' >/tmp/test.log 2>&1 || status=$?
echo "bare-debian: ./test took $(($(date +%s) - t0)) s"
grep -E '^test: |tests passed|tests failed' /tmp/test.log
[ $status -eq 0 ] || { grep -E 'FAIL|Failed|rror|Which is|Expected' /tmp/test.log | head -n 60; tail -n 30 /tmp/test.log; fail "./test failed"; }
# A skipped test means a set lacks what it calls; but for the shared-machine tests, which need root to run
# processes as other users, and run again as root below.
skipped=$(sed -n '/The following tests did not run/,/^[^\t]/p' /tmp/test.log | grep $'^\t' |
  grep -vE 'SharedMachine|OnlyUser' || true)
[ -z "$skipped" ] || { echo "$skipped"; fail "tests were skipped: a set lacks what they call"; }
rm /tmp/test.log
# The shared-machine tests run processes as other users, which only root can: as a user they skip, so they
# are run again here as root, on the same build.
out=$(ctest --test-dir build -R 'SharedMachine|OnlyUser' -V 2>&1) || { echo "$out"; fail "the shared-machine tests failed as root"; }
grep -q '\[  SKIPPED \]\|No tests were found' <<<"$out" && { echo "$out"; fail "the shared-machine tests did not run as root"; }
echo "bare-debian: the shared-machine tests pass as root: $(grep -o '[0-9]*% tests passed.*' <<<"$out")"
# What zbar reads in a screenshot, with its line ends shown (zbarimg comes with the test set).
reads() { zbarimg --raw -q "$1" 2>/dev/null | head -c -1 | od -An -c | tr -s ' ' | sed 's/^ //'; }
sample='S a m p l e D a t a \r \n'

su dev -c './run' >/tmp/run.log 2>&1 || { cat /tmp/run.log; fail "./run failed"; }
[ "$(reads build/screenshot.png)" = "$sample" ] || { cat /tmp/run.log; fail "./run's screenshot does not read back"; }
rm /tmp/run.log
echo "bare-debian: ./run's screenshot reads back as the sample"

t0=$(date +%s)
su dev -c 'scripts/build-deb' >/tmp/deb.log 2>&1 || { tail -n 60 /tmp/deb.log; fail "scripts/build-deb failed"; }
su dev -c 'sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./dist/*.deb' >/tmp/deb.log 2>&1 ||
  { tail -n 40 /tmp/deb.log; fail "the packages do not install"; }
rm /tmp/deb.log
cp dist/*.deb /out/
echo "bare-debian: both packages built and installed in $(($(date +%s) - t0)) s"
# The installed window, under Xvfb as ./run runs it; it starts the installed service itself. Its picture
# arrives after the window shows: a screenshot is taken until one reads back, for up to 20 s.
su dev -c 'export XDG_RUNTIME_DIR=$(mktemp -d) QT_QPA_PLATFORM=xcb
  Xvfb :7 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & xvfb=$!
  export DISPLAY=:7
  for _ in $(seq 200); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done
  tilemint & app=$!
  shown=0
  for _ in $(seq 100); do
    window=$(xwininfo -root -tree 2>/dev/null | awk "/\"Tilemint\"/ {print \$1; exit}")
    if [ -n "$window" ] && import -window "$window" /tmp/installed.png 2>/dev/null &&
       zbarimg --raw -q /tmp/installed.png >/dev/null 2>&1; then shown=1; break; fi
    sleep 0.2
  done
  kill $app; wait $app 2>/dev/null; for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" != tilemint-chartd ] || kill ${p#/proc/}; done; kill $xvfb; wait $xvfb 2>/dev/null
  rm -rf "$XDG_RUNTIME_DIR"
  [ $shown = 1 ]' || fail "the installed window shows no code"
[ "$(reads /tmp/installed.png)" = "$sample" ] || fail "the installed window's code reads $(reads /tmp/installed.png)"
rm /tmp/installed.png
echo "bare-debian: the installed window shows the sample"

# An X server (the accessibility test's Xvfb) makes /tmp/.X11-unix, the system's folder for X sockets,
# and leaves it behind empty, as every X server does; anything else, or a socket in it, is a leftover.
left=$(ls -A /tmp | grep -v -x '.X11-unix' || true)
[ -z "$left" ] || fail "left in /tmp: $left"
[ ! -d /tmp/.X11-unix ] || [ -z "$(ls -A /tmp/.X11-unix)" ] || fail "left in /tmp/.X11-unix: $(ls -A /tmp/.X11-unix)"
echo "bare-debian: ok"
EOF_INSIDE

cpus=()
[ -z "${CPUS:-}" ] || cpus=(--cpuset-cpus "$CPUS")
echo "bare-debian: ./test, ./run and the packages as a user with sudo in a bare $release ($base)"
start=$(date +%s)
status=0
"${podman[@]}" run --rm "${limits[@]}" "${cpus[@]}" -v "$work:/host:ro" -v "$work/out:/out" \
  "$base" bash /host/inside.sh >"$work/log" 2>&1 || status=$?
grep '^bare-debian: \|^Installing' "$work/log" || true
if [ $status -ne 0 ]; then
  tail -n 80 "$work/log"
  echo "bare-debian: FAIL (after $(($(date +%s) - start)) s)" >&2
  exit 1
fi
mkdir -p "$root/dist/$release"
rm -f "$root/dist/$release"/*.deb
cp "$work"/out/*.deb "$root/dist/$release/"
echo "bare-debian: ok on $release in $(($(date +%s) - start)) s; its packages are in dist/$release/"
