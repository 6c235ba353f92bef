# shellcheck shell=bash
# The podman plumbing of deploy/container-test.sh, tests/deploy/systemd.sh and tests/deploy/bare-debian.sh,
# sourced by each with its message prefix:   . "$root/deploy/podman-common.sh" PREFIX
# It sets mirror (DEBIAN_MIRROR, or Debian's own archive), release (the Debian release base images are
# made of: bookworm, which a script may change before it makes one), sudo (empty as root, else sudo),
# podman and limits, and defines the functions below; make_work then sets work and container.
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
release=bookworm
podman_prefix=$1
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# podman 4.3: crun fails on hybrid cgroups.
podman=("${sudo[@]}" podman --runtime runc)
# The default ulimits exceed this machine's hard limits.
# shellcheck disable=SC2034  # used by the scripts that source this file
limits=(--ulimit nofile=4096:4096 --ulimit nproc=4096:4096)

# day_tag TEXT...: a tag for a base image made of TEXT (its package list, say) from this mirror and release
# today, in UTC.
day_tag() { printf '%s ' "$mirror" "$release" "$@" | sha256sum | cut -c1-8 | sed "s/^/$(date -u +%Y%m%d)-/"; }

# chartd_tree_image ROOT: the name under which deploy/container-test.sh also keeps the image it built from
# tree ROOT today, made of the files deploy/Containerfile copies in; tests/deploy/swarm.sh takes it
# from there rather than building it again.
chartd_tree_image() {
  local tree
  tree=$( (cd "$1" && git ls-files -z -- CMakeLists.txt cmake base platform chartd deploy/Containerfile 2>/dev/null |
    xargs -0 sha256sum) | sha256sum | cut -c1-12)
  echo "localhost/tilemint-chartd:tree-$(date -u +%Y%m%d)-$tree"
}

# need_tools [-q] PACKAGE...: apt-installs those not installed (through sudo); -q hides apt-get's output.
need_tools() {
  local quiet=0 p missing=()
  [ "${1:-}" != -q ] || { quiet=1; shift; }
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$podman_prefix: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
  if [ $quiet = 1 ]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# make_work: sets work to a new folder; on exit the folder goes, with the container $container if set.
make_work() {
  work=$(mktemp -d)
  container=""
  trap podman_cleanup EXIT
}
podman_cleanup() {
  if [ -n "$container" ]; then "${podman[@]}" rm -f -t 0 "$container" >/dev/null 2>&1 || true; fi
  "${sudo[@]}" rm -rf "$work"
}

# make_base_image [-k] NAME VARIANT PACKAGES ABOUT: if image NAME is missing or REBUILD_BASE=1, makes it with
# mmdebstrap ($release, VARIANT, + PACKAGES), says so (ABOUT in brackets), drops NAME's other tags unless -k.
# Callers put day_tag in NAME, so that a base image is made again, with the archive's updates, each day.
make_base_image() {
  local keep=0
  [ "$1" != -k ] || { keep=1; shift; }
  local name=$1 variant=$2 packages=$3 about=$4 include=()
  if [ "${REBUILD_BASE:-0}" != 1 ] && "${podman[@]}" image exists "$name"; then return 0; fi
  echo "$podman_prefix: making $name from $mirror${about:+ ($about)}"
  [ -z "$packages" ] || include=(--include="$packages")
  "${sudo[@]}" mmdebstrap --quiet --variant="$variant" "${include[@]}" \
    --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/*' \
    "$release" "$work/$variant.tar" "deb $mirror $release main" "deb $mirror $release-updates main" \
    "deb ${mirror%/debian}/debian-security $release-security main"
  "${podman[@]}" import --quiet "$work/$variant.tar" "$name" >/dev/null
  # Base images of older package lists are of no more use.
  if [ $keep = 0 ]; then
    "${podman[@]}" images --format '{{.Repository}}:{{.Tag}}' "${name%:*}" | grep -vxF "$name" |
      xargs -r "${podman[@]}" rmi >/dev/null 2>&1 || true
  fi
  "${sudo[@]}" rm -f "$work/$variant.tar"
}
