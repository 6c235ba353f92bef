#!/usr/bin/env bash
# ./test on a bare Debian 12 (mmdebstrap --variant=apt bookworm, nothing added), as a user with
# passwordless sudo, in a container with this tree copied in:
#   - for a user with neither root nor sudo, scripts/install-deps stops before apt and names the command
#     to run as root;
#   - ./test's dependency step through sudo prints one line per set and no debconf fallback;
#   - it leaves no system service it brought enabled (nginx.service);
#   - ./test then passes with no test skipped, so the sets name every tool the tests call;
#   - and nothing is left in /tmp.
# ./test runs its normal suites (build, fuzz) there. The base image is kept between runs (REBUILD_BASE=1
# makes it again). Needs root (or sudo) for podman.
#   tests/deploy/bare-debian.sh     (CPUS=0-3 confines the container to those cores)
#   DEBIAN_MIRROR=http://deb.debian.org/debian
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../deploy/podman-common.sh
. "$root/deploy/podman-common.sh" bare-debian
base=localhost/tilemint/debian12-bare:$(printf 'apt %s' "$mirror" | sha256sum | cut -c1-12)

need_tools -q podman mmdebstrap runc uidmap
make_work
# Tagged by the mirror: another mirror's image is kept.
make_base_image -k "$base" apt "" ""

# The files git knows of or would add, as they are now; without git, the tree but the build folders.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard | tar -C "$root" --null -T - -cf "$work/tree.tar"
else
  tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./bench-results -cf "$work/tree.tar" .
fi
cat >"$work/inside.sh" <<'EOF_INSIDE'
set -euo pipefail
fail() { echo "bare-debian: FAIL: $*"; exit 1; }
useradd -m plain
useradd -m dev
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
[ $status -eq 0 ] || { tail -n 80 /tmp/test.log; fail "./test failed"; }
grep -A20 'The following tests did not run' /tmp/test.log && fail "tests were skipped: a set lacks what they call"
rm /tmp/test.log
# An X server (the accessibility test's Xvfb) makes /tmp/.X11-unix, the system's folder for X sockets,
# and leaves it behind empty, as every X server does; anything else, or a socket in it, is a leftover.
left=$(ls -A /tmp | grep -v -x '.X11-unix' || true)
[ -z "$left" ] || fail "left in /tmp: $left"
[ ! -d /tmp/.X11-unix ] || [ -z "$(ls -A /tmp/.X11-unix)" ] || fail "left in /tmp/.X11-unix: $(ls -A /tmp/.X11-unix)"
echo "bare-debian: ok"
EOF_INSIDE

cpus=()
[ -z "${CPUS:-}" ] || cpus=(--cpuset-cpus "$CPUS")
echo "bare-debian: ./test as a user with sudo in a bare Debian 12 ($base)"
start=$(date +%s)
status=0
"${podman[@]}" run --rm "${limits[@]}" "${cpus[@]}" -v "$work:/host:ro" \
  "$base" bash /host/inside.sh >"$work/log" 2>&1 || status=$?
grep '^bare-debian: \|^Installing' "$work/log" || true
if [ $status -ne 0 ]; then
  tail -n 80 "$work/log"
  echo "bare-debian: FAIL (after $(($(date +%s) - start)) s)" >&2
  exit 1
fi
echo "bare-debian: ok in $(($(date +%s) - start)) s"
