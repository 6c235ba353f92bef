#!/usr/bin/env bash
# Boots the two Debian packages built on a release (tests/deploy/bare-debian.sh RELEASE leaves them in
# dist/RELEASE/) under that release's real systemd: a container with systemd as PID 1 that sees 128 CPUs,
# with the packages installed before it boots. Checks, in order:
#   - at boot the socket listens and the service does not run; the sample request starts it, under a
#     dynamic user, and gets a PNG;
#   - the packages' autopkgtests (debian/tests/control) pass, each test run as root with its
#     dependencies installed, as autopkgtest would in a container of its own;
#   - every render thread runs at nice 10, and nothing says the priority could not be lowered;
#   - on 128 CPUs the service's threads fit the unit's TasksMax, and under a task limit it cannot meet
#     it still answers with the threads it has and says so once;
#   - `apt-get install --reinstall` of tilemint-chartd while 4 clients loop on the sample request: every
#     request answered, the socket never closed, the service restarted;
#   - the idle exit leaves the socket listening and the next request is answered;
#   - purging both packages leaves no unit, no listener and no state behind.
# The base image (the release's systemd, curl, and the packages' dependencies, from Debian's archive with
# mmdebstrap) is kept for the day, tagged by its package list; REBUILD_BASE=1 makes it again.
# Needs root (or sudo) for podman. ./test runs it under CI=true for each release, after the bare suite.
#   tests/deploy/systemd.sh [RELEASE]      bookworm (the default) or trixie; about a minute for the
#                                          first base image, some 20 s after
#   DEBIAN_MIRROR=http://deb.debian.org/debian   the archive the base image comes from
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../deploy/podman-common.sh
. "$root/deploy/podman-common.sh" systemd
release=${1:-bookworm}
sample='/chart?chs=300x300&cht=qr&chl=Sample+Data%0D%0A'
cpus=128

chartd_deb=$(ls "$root/dist/$release"/tilemint-chartd_*.deb 2>/dev/null | head -1)
window_deb=$(ls "$root/dist/$release"/tilemint_*.deb 2>/dev/null | head -1)
[ -n "$chartd_deb" ] && [ -n "$window_deb" ] ||
  { echo "systemd: no packages in dist/$release/; run tests/deploy/bare-debian.sh $release" >&2; exit 1; }
need_tools podman mmdebstrap runc uidmap

# The packages' own dependencies (the first of each set of alternatives, without versions), so that they
# install in the container without its network.
depends=$(for deb in "$chartd_deb" "$window_deb"; do dpkg-deb -f "$deb" Depends; echo ,; done |
  tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^tilemint' | grep . | sort -u | paste -sd,)
packages=systemd,curl,$depends
image=localhost/tilemint/$release-systemd:$(day_tag "$packages")

make_work
make_base_image "$image" apt "$packages" "$packages"

# What glibc counts the online CPUs from (get_nprocs, and with it std::thread::hardware_concurrency).
echo "0-$((cpus - 1))" >"$work/online"
cp "$chartd_deb" "$work/tilemint-chartd.deb"
cp "$window_deb" "$work/tilemint.deb"
cp -r "$root/debian/tests" "$work/autopkgtest"
# systemd wants cgroup2 at /sys/fs/cgroup before it starts; the packages are installed before it runs,
# as in an image built with them, so that the socket comes up with the boot.
cat >"$work/boot" <<'EOF_BOOT'
#!/bin/sh
set -e
umount -R /sys/fs/cgroup 2>/dev/null || true
mount -t cgroup2 cgroup2 /sys/fs/cgroup
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  /packages/tilemint-chartd.deb /packages/tilemint.deb >/var/log/tilemint-install.log 2>&1
exec /lib/systemd/systemd
EOF_BOOT
chmod +x "$work/boot"

container=$("${podman[@]}" run -d --privileged --cgroupns=private --network=none "${limits[@]}" \
  -v "$work:/packages:ro" -v "$work/online:/sys/devices/system/cpu/online:ro" \
  "$image" /packages/boot)
inside() { "${podman[@]}" exec "$container" "$@"; }
failures=0
fail() { echo "systemd: FAIL: $*" >&2; failures=$((failures + 1)); }
journal() { inside journalctl --no-pager -q -o cat "$@" 2>/dev/null || true; }
give_up() {
  fail "$*"
  inside cat /var/log/tilemint-install.log >&2 2>/dev/null || true
  journal -n 60 >&2
  exit 1
}

# The packages are installed first; then systemd, once it runs, says when the boot is done.
for _ in $(seq 600); do
  [ "$(inside cat /proc/1/comm 2>/dev/null)" = systemd ] && break
  sleep 0.1
done
state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
case $state in running | degraded) ;; *) give_up "systemd did not finish booting ($state)" ;; esac
[ "$(inside getconf _NPROCESSORS_ONLN)" = $cpus ] || give_up "the container does not see $cpus CPUs"

# At boot.
[ "$(inside systemctl is-active tilemint-chartd.socket)" = active ] || give_up "the socket is not listening at boot"
[ "$(inside systemctl is-active tilemint-chartd.service || true)" = inactive ] || fail "the service runs before any connection"

# Activation by the sample request.
ask() { inside curl -s --max-time 10 -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:24278$sample" || true; }
[ "$(ask)" = "200 image/png" ] || give_up "the sample request did not get a PNG"
[ "$(inside systemctl is-active tilemint-chartd.service)" = active ] || fail "the sample request did not start the service"
main_pid() { inside systemctl show -p MainPID --value tilemint-chartd.service; }
pid=$(main_pid)
uid=$(inside awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "the service runs as user $uid, not a dynamic one"

# The autopkgtests: their dependencies must be installed already (the container has no network: "@" are
# the packages, the rest the base image must hold), then each runs with a scratch folder of its own.
control=$root/debian/tests/control
tests=$(sed -n 's/^Tests: *//p' "$control" | tr ',' ' ')
[ -n "$tests" ] || fail "debian/tests/control names no test"
for dependency in $(sed -n 's/^Depends: *//p' "$control" | tr ',' ' '); do
  [ "$dependency" = @ ] && continue
  inside dpkg-query -W -f='${Status}' "$dependency" 2>/dev/null | grep -q "install ok installed" ||
    fail "the autopkgtests need $dependency, which the base image lacks"
done
for test in $tests; do
  inside sh -c "dir=\$(mktemp -d) && AUTOPKGTEST_TMP=\$dir /packages/autopkgtest/$test" >"$work/$test.out" 2>&1 ||
    fail "autopkgtest $test: $(cat "$work/$test.out")"
done

# Thread priority and count: main and accepting threads, then one connection and one render thread per
# CPU up to the program's cap. A render thread is one at nice 10.
tasks_nice() { inside sh -c "for t in /proc/$1/task/*/stat; do sed 's/.*) //' \"\$t\" | cut -d' ' -f17; done"; }
nices=$(tasks_nice "$pid")
tasks=$(wc -l <<<"$nices")
renders=$(grep -cx 10 <<<"$nices" || true)
[ "$renders" -ge 1 ] && [ "$renders" -eq $(((tasks - 2) / 2)) ] ||
  fail "$renders of $tasks threads run at nice 10, not every render thread"
journal -u tilemint-chartd.service | grep -q "cannot lower" && fail "the service says it cannot lower the render threads' priority"
tasks_max=$(inside systemctl show -p TasksMax --value tilemint-chartd.service)
[ "$tasks" -le "$tasks_max" ] || fail "$tasks threads on $cpus CPUs, past TasksMax=$tasks_max"
journal -u tilemint-chartd.service | grep -q "going on with them" && fail "the service could not start its threads"

# A task limit the service cannot meet: this machine's cgroup2 may lack the pids controller that
# enforces TasksMax, so a process limit of the service's dynamic user stands in for it.
limited=$((tasks / 2))
inside mkdir -p /run/systemd/system/tilemint-chartd.service.d
inside sh -c "printf '[Service]\nLimitNPROC=$limited\n' >/run/systemd/system/tilemint-chartd.service.d/limit.conf"
inside systemctl daemon-reload
inside systemctl stop tilemint-chartd.service 2>/dev/null
since=$(inside date '+%Y-%m-%d %H:%M:%S')
[ "$(ask)" = "200 image/png" ] || fail "with $limited tasks the service does not answer"
said=$(journal -u tilemint-chartd.service --since "$since" | grep -c "going on with them" || true)
[ "$said" = 1 ] || fail "with $limited tasks the service said $said times that it goes on with fewer threads"
inside rm -r /run/systemd/system/tilemint-chartd.service.d
inside systemctl daemon-reload
inside systemctl stop tilemint-chartd.service 2>/dev/null

# An upgrade in place while 4 clients loop on the sample request.
[ "$(ask)" = "200 image/png" ] || fail "the service did not start again"
before=$(main_pid)
for i in 1 2 3 4; do
  "${podman[@]}" exec -d "$container" >/dev/null sh -c 'until [ -e /tmp/stop ]; do
      curl -s --max-time 10 -o /dev/null -w "%{http_code}\n" "http://127.0.0.1:24278'"$sample"'" || echo "curl failed: $?"
    done >/tmp/client-'$i'.log; touch /tmp/client-'$i'.done'
done
# Counted in answers, not waited out in time: 40 before the upgrade and 40 after it.
answered() { inside sh -c 'cat /tmp/client-*.log 2>/dev/null | wc -l'; }
wait_for_answers() { inside timeout 60 sh -c "until [ \$(cat /tmp/client-*.log 2>/dev/null | wc -l) -ge $1 ]; do sleep 0.05; done"; }
wait_for_answers 40 || fail "the clients got no answers"
since=$(inside date '+%Y-%m-%d %H:%M:%S')
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall /packages/tilemint-chartd.deb >/dev/null 2>&1 ||
  fail "the reinstall failed"
wait_for_answers $(($(answered) + 40)) || fail "the clients got no answers after the upgrade"
inside touch /tmp/stop
inside timeout 30 sh -c 'until [ $(ls /tmp/client-*.done 2>/dev/null | wc -l) -eq 4 ]; do sleep 0.05; done' ||
  fail "the clients did not stop"
answers=$(inside sh -c 'cat /tmp/client-*.log')
total=$(grep -c . <<<"$answers")
bad=$(grep -vx 200 <<<"$answers" | sort | uniq -c | paste -sd' ' || true)
[ -z "$bad" ] || fail "during the upgrade, of $total requests: $bad"
after=$(main_pid)
[ "$after" != "$before" ] && [ "$after" != 0 ] || fail "the upgrade did not restart the running service ($before, then $after)"
journal --since "$since" | grep -q "Closed tilemint-chartd.socket" && fail "the upgrade closed the socket"
[ "$(inside systemctl is-active tilemint-chartd.socket)" = active ] || fail "the socket is not listening after the upgrade"

# The idle exit, made short for the test. The starts above came quicker than systemd's start limit allows
# (five in ten seconds, which Debian 13's faster boot and reinstall reach): its count is set back first.
inside systemctl reset-failed tilemint-chartd.service tilemint-chartd.socket 2>/dev/null || true
inside mkdir -p /run/systemd/system/tilemint-chartd.service.d
inside sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/bin/tilemint-chartd --exit-idle-after 1\n" \
  >/run/systemd/system/tilemint-chartd.service.d/idle.conf'
inside systemctl daemon-reload
inside systemctl stop tilemint-chartd.service 2>/dev/null
[ "$(ask)" = "200 image/png" ] || fail "the service with a short idle time did not answer"
inside timeout 30 sh -c 'while systemctl -q is-active tilemint-chartd.service; do sleep 0.2; done' ||
  fail "the service did not leave when idle"
[ "$(inside systemctl show -p Result --value tilemint-chartd.service)" = success ] || fail "the idle exit is not a success"
[ "$(inside systemctl is-active tilemint-chartd.socket)" = active ] || fail "the socket stopped with the idle exit"
[ "$(ask)" = "200 image/png" ] || fail "no answer after the idle exit"
inside rm -r /run/systemd/system/tilemint-chartd.service.d
inside systemctl daemon-reload

# Purge both, in one command.
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tilemint tilemint-chartd >/dev/null 2>&1 || fail "the purge failed"
[ -z "$(inside systemctl list-units --all --plain --no-legend 'tilemint*')" ] || fail "units are left after the purge"
inside curl -s --max-time 5 -o /dev/null "http://127.0.0.1:24278/healthz" && fail "something still listens after the purge"
left=$(inside sh -c 'ls -d /etc/systemd/system/*/tilemint* /var/lib/systemd/deb-systemd-helper-enabled/*tilemint* \
  /var/lib/systemd/deb-systemd-helper-enabled/*/tilemint* /lib/systemd/system/tilemint* 2>/dev/null' || true)
[ -z "$left" ] || fail "the purge left $left"

[ $failures -eq 0 ] || { journal -n 40 >&2; exit 1; }
echo "systemd: ok on $release (socket at boot, activation, nice 10 for $renders render threads, $tasks of TasksMax=$tasks_max" \
  "threads on $cpus CPUs, fewer under a task limit, $total requests through an upgrade, idle exit, purge)"
