#!/usr/bin/env bash
# Builds the tilemint-chartd container image from deploy/Containerfile and checks it: run as
# configured for production (read-only root filesystem, no capabilities, no network but its own
# loopback), it answers the program's sample request with a picture that reads back as "Sample Data",
# answers /healthz, passes its HEALTHCHECK and runs as user 65532.
#
# No container registry is needed: the two base images are made from Debian's archive with mmdebstrap
# (an "essential" one with the runtime libraries, a "minbase" one with the build tools) and imported.
# They are kept between runs; REBUILD_BASE=1 makes them again. Installs podman, buildah, mmdebstrap,
# runc and uidmap when missing. Needs root (or sudo) for podman and nsenter.
#
# Usage: deploy/container-test.sh        (about 75 s from nothing, a few seconds with the base images)
#   DEBIAN_MIRROR=http://deb.debian.org/debian   the archive the base images come from
#   IMAGE=localhost/tilemint-chartd:test          the name of the image built
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=SCRIPTDIR/podman-common.sh
. "$root/deploy/podman-common.sh" container-test
image=${IMAGE:-localhost/tilemint-chartd:test}
runtime_packages=libstdc++6,libqrencode4,libdeflate0,libpng16-16,libgif7,zlib1g,libzxing2
build_packages=build-essential,cmake,pkg-config,libboost-dev,libqrencode-dev,libdeflate-dev,libpng-dev,libgif-dev,zlib1g-dev,libzxing-dev
# Tagged by the day and their package lists, so that a changed list makes a new base image.
runtime_base=localhost/tilemint/debian12-runtime:$(day_tag "$runtime_packages")
build_base=localhost/tilemint/debian12-build:$(day_tag "$build_packages")
sample='/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A'

need_tools podman buildah mmdebstrap runc uidmap zbar-tools curl
make_work
make_base_image "$runtime_base" essential "$runtime_packages" "essential: $runtime_packages"
make_base_image "$build_base" minbase "$build_packages" "minbase: $build_packages"

echo "container-test: building $image"
"${podman[@]}" build --quiet --pull=never --format docker "${limits[@]}" --network=none \
  --build-arg BUILD_BASE="$build_base" --build-arg RUNTIME_BASE="$runtime_base" \
  -f "$root/deploy/Containerfile" -t "$image" "$root" >/dev/null
"${podman[@]}" image prune -f --filter label=org.tilemint.stage=build >/dev/null
# Also under the name of what it was built from, for tests/deploy/swarm.sh; older such names go.
tree_image=$(chartd_tree_image "$root")
"${podman[@]}" tag "$image" "$tree_image"
"${podman[@]}" images --format '{{.Repository}}:{{.Tag}}' localhost/tilemint-chartd | grep ':tree-' | grep -vxF "$tree_image" |
  xargs -r "${podman[@]}" rmi >/dev/null 2>&1 || true

# Without systemd podman cannot arm the health check's timer and says so on stderr; the check itself is
# run by hand below, so that noise goes to a file shown only on failure.
container=$("${podman[@]}" run -d "${limits[@]}" --network=none --read-only --cap-drop=all "$image" 2>"$work/podman.err") ||
  { cat "$work/podman.err" >&2; exit 1; }
fail() {
  echo "container-test: FAIL: $*" >&2
  cat "$work/podman.err" >&2
  "${podman[@]}" logs "$container" >&2 || true
  exit 1
}
pid=$("${podman[@]}" inspect -f '{{.State.Pid}}' "$container")
[ "$pid" -gt 0 ] || fail "the container exited at once"
in_container() { "${sudo[@]}" nsenter --net="/proc/$pid/ns/net" "$@"; }
for _ in $(seq 50); do
  in_container curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/healthz 2>/dev/null && break
  sleep 0.1
done
[ "$(in_container curl -s --max-time 5 http://127.0.0.1:8080/healthz)" = ok ] || fail "/healthz does not answer ok"

status=$(in_container curl -s --max-time 5 -o "$work/sample.png" -w '%{http_code} %{content_type}' \
  "http://127.0.0.1:8080$sample")
[ "$status" = "200 image/png" ] || fail "the sample request got '$status'"
zbarimg --quiet --raw -Sdisable -Sqrcode.enable "$work/sample.png" >"$work/decoded" 2>>"$work/podman.err" || fail "no QR code in the answer"
printf 'Sample Data\r\n\n' | cmp -s - "$work/decoded" || fail "the code reads '$(cat -A "$work/decoded")'"

uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[ "$uid" = 65532 ] || fail "the service runs as user $uid, not 65532"
"${podman[@]}" healthcheck run "$container" >/dev/null 2>>"$work/podman.err" || fail "the HEALTHCHECK fails"
[ "$("${podman[@]}" inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ] || fail "root filesystem is writable"

"${podman[@]}" stop -t 5 "$container" >/dev/null 2>>"$work/podman.err"
code=$("${podman[@]}" inspect -f '{{.State.ExitCode}}' "$container")
[ "$code" = 0 ] || fail "the service exited $code on SIGTERM"
echo "container-test: ok ($image: sample request, /healthz, HEALTHCHECK, user 65532, read-only, clean stop)"
