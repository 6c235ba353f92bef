#!/usr/bin/env bash
# deploy/podman-common.sh, the plumbing of the container scripts, against stubs of podman, mmdebstrap,
# dpkg-query, apt-get, sudo and id that log what they are asked: which tools it installs and what it
# says, which base images it makes and which of podman's images it removes (never the one just made,
# nor another repository's, nor any with -k), and that the work folder and the container go on exit.
#   podman-plumbing.sh SOURCE_DIR
set -euo pipefail
common=$1/deploy/podman-common.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

bin=$work/bin
mkdir "$bin"
stub() {  # name body
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub id 'echo "$FAKE_UID"'
stub sudo 'echo "sudo $*" >>"$LOG"; exec "$@"'
stub dpkg-query 'for p in $INSTALLED; do [ "$p" != "${!#}" ] || { echo "install ok installed"; exit 0; }; done; exit 1'
stub apt-get 'echo "apt-get $*" >>"$LOG"; echo "apt-get $1 output"'
# The tar file is the argument after the suite.
stub mmdebstrap 'echo "mmdebstrap $*" >>"$LOG"; while [ "$1" != bookworm ]; do shift; done; touch "$2"'
stub podman '[ "$1 $2" = "--runtime runc" ] || { echo "podman without --runtime runc: $*" >&2; exit 2; }
shift 2
echo "podman $*" >>"$LOG"
case $1 in
  image) grep -qxF "$3" "$IMAGES" ;;
  import) [ -f "$3" ] && echo "$4" >>"$IMAGES" ;;
  images) grep "^$4:" "$IMAGES" || true ;;
  rmi) shift; for i in "$@"; do grep -vxF "$i" "$IMAGES" >"$IMAGES.new" || true; mv "$IMAGES.new" "$IMAGES"; done ;;
esac'

# Runs bash code with the file sourced under the prefix "t", as a user (FAKE_UID=0: as root).
run() {  # code
  : >"$work/log"
  env PATH="$bin:$PATH" LOG="$work/log" IMAGES="$work/images" FAKE_UID="${FAKE_UID:-1000}" \
    INSTALLED="${INSTALLED:-}" REBUILD_BASE="${REBUILD_BASE:-}" \
    bash -c 'set -euo pipefail; . "$1" t; '"$1" _ "$common" 2>&1
}
calls() { grep -c -- "$1" "$work/log" || true; }

# need_tools: only the missing ones, through sudo but for root; -q hides apt-get's output, not the message.
out=$(INSTALLED="a b" run 'need_tools a b')
[ -z "$out" ] && [ ! -s "$work/log" ] || fail "need_tools with nothing missing: '$out', $(cat "$work/log")"
out=$(INSTALLED="b" run 'need_tools a b c')
[ "$out" = "t: installing a c"$'\n'"apt-get update output"$'\n'"apt-get install output" ] || fail "need_tools said '$out'"
grep -qx 'sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends a c' "$work/log" ||
  fail "need_tools did not install a and c through sudo: $(cat "$work/log")"
out=$(FAKE_UID=0 run 'need_tools -q a')
[ "$out" = "t: installing a"$'\n'"apt-get update output" ] || fail "need_tools -q said '$out'"
[ "$(calls sudo)" = 0 ] && [ "$(calls 'apt-get install .* a$')" = 1 ] || fail "need_tools as root: $(cat "$work/log")"

# make_base_image: kept unless missing or REBUILD_BASE=1; the package list only when there is one.
printf '%s\n' r/base:new >"$work/images"
out=$(run 'make_work; make_base_image r/base:new apt "x,y" "about"')
[ -z "$out" ] && [ "$(calls mmdebstrap)" = 0 ] || fail "an existing base image was made again: '$out'"
out=$(REBUILD_BASE=1 run 'make_work; make_base_image r/base:new minbase "x,y" "the list"')
[ "$out" = "t: making r/base:new from http://deb.debian.org/debian (the list)" ] || fail "REBUILD_BASE=1 said '$out'"
grep -q -- '^mmdebstrap --quiet --variant=minbase --include=x,y ' "$work/log" || fail "mmdebstrap got $(cat "$work/log")"
out=$(run 'make_work; make_base_image r/bare:1 apt "" ""; ls "$work"')
[ "$out" = "t: making r/bare:1 from http://deb.debian.org/debian" ] || fail "a bare image: '$out'"
grep -q -- --include "$work/log" && fail "an empty package list gave mmdebstrap $(cat "$work/log")"
grep -qxF r/bare:1 "$work/images" || fail "the bare image was not imported"

# Made anew, it removes its repository's other tags, but with -k.
printf '%s\n' r/base:old r/base:older r/other:old r/bare:old >"$work/images"
run 'make_work; make_base_image r/base:new apt x x; make_base_image -k r/bare:new apt x x' >/dev/null
[ "$(sort "$work/images" | paste -sd' ')" = "r/bare:new r/bare:old r/base:new r/other:old" ] ||
  fail "after making r/base:new and r/bare:new with -k, podman holds $(paste -sd' ' "$work/images")"

# make_work: on exit the folder goes, and the container once there is one.
out=$(run 'make_work; echo "$work"')
[ ! -e "$out" ] && [ "$(calls 'podman rm')" = 0 ] || fail "make_work without a container: $out, $(cat "$work/log")"
out=$(run 'make_work; container=c1; echo "$work"; exit 3') && fail "the script's exit status was lost"
[ ! -e "$out" ] || fail "make_work left $out"
grep -qx 'podman rm -f -t 0 c1' "$work/log" || fail "the container was not removed: $(cat "$work/log")"

[ $failures -eq 0 ] || exit 1
echo "podman-plumbing: tools installed, base images made and old tags removed, work folder and container gone"
