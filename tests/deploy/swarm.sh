#!/usr/bin/env bash
# Runs deploy/swarm/stack.yaml for real: a dockerd of its own (Debian's docker.io, its data, state and
# socket in a temporary folder, the system's docker service left alone), a one-node swarm on 127.0.0.1,
# the project's own image (built and checked by deploy/container-test.sh) and the nginx front (Debian's
# nginx-light, deploy/swarm/front.sh). Under a bounded load of sample and new texts through the front
# (wrk, 8 connections, at most one request each every 2 ms), each of these loses no request (every
# answer a 200, no connection error, no alert in the front's log):
#   - a replica killed (SIGKILL) and started again by the swarm;
#   - a rolling update (start-first) of the 4 replicas to a re-tagged image;
#   - scaling 4 -> 8 -> 2.
# Afterwards nothing is left: no swarm, container, network, image, interface, mount or daemon, and the
# firewall (iptables -S, filter and nat) is as it was found, policies and IPv4 forwarding included.
#
# The chartd image is the one deploy/container-test.sh (the container suite, which runs before) built from
# this tree today, kept in podman under a name made of the files it is built from; the front's base
# image is kept for the day (REBUILD_BASE=1 makes both again). Needs root (or sudo) for dockerd, podman and iptables.
# ./test runs it under CI=true. The swarm's own ports are fixed by Docker: 7946 (gossip, on 127.0.0.1)
# and 4789/udp (overlay); its control port and the front's are chosen free.
#   tests/deploy/swarm.sh        about a minute with the images made, two to three from nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../deploy/podman-common.sh
. "$root/deploy/podman-common.sh" swarm
"$root/scripts/install-deps" swarm
need_tools -q podman buildah mmdebstrap runc uidmap iptables
stack=tilemint
load_script=$root/tests/deploy/swarm-load.lua
# How long the load may take to get its first answer before a step acts, in seconds.
first_answer_within=10

chartd_image=$(chartd_tree_image "$root")
front_base=localhost/tilemint/debian12-front:$(day_tag nginx-light)

make_work
docker=("${sudo[@]}" /usr/bin/docker -H "unix://$work/docker.sock")
dockerd_pid=""
wrk_pid=""
fail() {
  echo "swarm: FAIL: $*" >&2
  tail -n 20 "$work/dockerd.log" >&2 2>/dev/null || true
  if [ -S "$work/docker.sock" ]; then
    "${docker[@]}" service ls >&2 || true
    "${docker[@]}" service ps --no-trunc "${stack}_chartd" 2>&1 | tail -n 20 >&2 || true
    "${docker[@]}" service logs --tail 30 "${stack}_front" >&2 || true
  fi
  exit 1
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# The rules as "TABLE RULE" lines. podman's CNI chains are left out: other runs change them meanwhile.
firewall() {
  local table
  for table in filter nat; do "${sudo[@]}" iptables -t $table -S | sed "s/^/$table /"; done | grep -v -- 'CNI-' || true
}

leftovers=()
teardown() {
  [ -z "$wrk_pid" ] || kill "$wrk_pid" 2>/dev/null || true
  if [ -n "$dockerd_pid" ]; then
    if "${docker[@]}" info >/dev/null 2>&1; then
      "${docker[@]}" stack rm "$stack" >/dev/null 2>&1 || true
      for _ in $(seq 100); do [ -z "$("${docker[@]}" ps -aq 2>/dev/null)" ] && break; sleep 0.2; done
      "${docker[@]}" swarm leave --force >/dev/null 2>&1 || true
      "${docker[@]}" network rm docker_gwbridge >/dev/null 2>&1 || true
      [ -z "$("${docker[@]}" ps -aq 2>/dev/null)" ] || leftovers+=("containers")
    fi
    "${sudo[@]}" kill -TERM "$dockerd_pid" 2>/dev/null || true
    for _ in $(seq 150); do "${sudo[@]}" kill -0 "$dockerd_pid" 2>/dev/null || break; sleep 0.2; done
    if "${sudo[@]}" kill -0 "$dockerd_pid" 2>/dev/null; then
      leftovers+=("dockerd $dockerd_pid")
      "${sudo[@]}" kill -KILL "$dockerd_pid" 2>/dev/null || true
    fi
  fi
  # dockerd leaves its chains and rules when it stops: those that were not there before go.
  if [ -f "$work/firewall.before" ]; then
    local table rule chain
    { firewall | grep -vxF -f "$work/firewall.before" | grep '^[a-z]* -A ' || true; } | while read -r table rule; do
      # The rule's words as iptables -S quoted them.
      eval "${sudo[*]} iptables -t $table ${rule/-A /-D }" || true
    done
    { firewall | grep -vxF -f "$work/firewall.before" | grep '^[a-z]* -N ' || true; } | while read -r table _ chain; do
      "${sudo[@]}" iptables -t "$table" -X "$chain" || true
    done
    grep '^[a-z]* -P ' "$work/firewall.before" | while read -r table rule; do
      # shellcheck disable=SC2086  # -P CHAIN POLICY
      "${sudo[@]}" iptables -t "$table" $rule
    done
    firewall >"$work/firewall.after"
    diff "$work/firewall.before" "$work/firewall.after" >&2 || leftovers+=("firewall rules")
  fi
  if [ -f "$work/forward.before" ] && ! cmp -s "$work/forward.before" /proc/sys/net/ipv4/ip_forward; then
    "${sudo[@]}" sysctl -q -w "net.ipv4.ip_forward=$(cat "$work/forward.before")" || leftovers+=("ip_forward")
  fi
  if [ -f "$work/links.before" ]; then
    ip -o link | awk -F': ' '{ print $2 }' | sed 's/@.*//' | sort >"$work/links.after"
    ! comm -13 "$work/links.before" "$work/links.after" | grep -E '^(docker|veth)' >&2 || leftovers+=("interfaces")
  fi
  local mounts
  mounts=$(awk -v w="$work" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r)
  if [ -n "$mounts" ]; then
    leftovers+=("mounts")
    echo "$mounts" >&2
    while read -r mount; do "${sudo[@]}" umount -l "$mount" || true; done <<<"$mounts"
  fi
  podman_cleanup
  if [ ${#leftovers[@]} -gt 0 ]; then
    echo "swarm: FAIL: left behind: ${leftovers[*]}" >&2
    exit 1
  fi
}
trap teardown EXIT

# The images: chartd as the container suite built and checked it from this tree today (built here when it
# has not), the front from Debian's archive.
if ! "${podman[@]}" image exists "$chartd_image" || [ "${REBUILD_BASE:-0}" = 1 ]; then
  "$root/deploy/container-test.sh"
fi
make_base_image "$front_base" essential nginx-light "essential: nginx-light"

firewall >"$work/firewall.before"
# dockerd turns forwarding on and leaves it so.
cat /proc/sys/net/ipv4/ip_forward >"$work/forward.before"
ip -o link | awk -F': ' '{ print $2 }' | sed 's/@.*//' | sort >"$work/links.before"
echo '{}' >"$work/daemon.json"
"${sudo[@]}" /usr/sbin/dockerd --config-file "$work/daemon.json" --data-root "$work/root" --exec-root "$work/exec" \
  -H "unix://$work/docker.sock" --pidfile "$work/docker.pid" --bridge none >"$work/dockerd.log" 2>&1 &
for _ in $(seq 100); do
  [ -s "$work/docker.pid" ] && "${docker[@]}" info >/dev/null 2>&1 && break
  sleep 0.2
done
dockerd_pid=$(cat "$work/docker.pid" 2>/dev/null || true)
[ -n "$dockerd_pid" ] || fail "dockerd did not start"
"${docker[@]}" swarm init --advertise-addr 127.0.0.1 --listen-addr "127.0.0.1:$(free_port)" >/dev/null

echo "swarm: loading $chartd_image and $front_base into the swarm's dockerd"
"${podman[@]}" save -m "$chartd_image" "$front_base" | "${docker[@]}" load -q >/dev/null
"${docker[@]}" tag "$chartd_image" localhost/tilemint-chartd:swarm
"${docker[@]}" tag "$chartd_image" localhost/tilemint-chartd:swarm-next
"${docker[@]}" tag "$front_base" localhost/tilemint-front:swarm

# The stack as shipped, but for the front's rate limit: here every request comes from one address.
mkdir -p "$work/deploy"
cp -r "$root/deploy/swarm" "$root/deploy/nginx" "$work/deploy/"
sed -i 's|rate=20r/s|rate=1000000r/s|' "$work/deploy/nginx/tilemint-chartd.conf"
grep -q 'rate=1000000r/s' "$work/deploy/nginx/tilemint-chartd.conf" || fail "the front's rate limit is no longer rate=20r/s"
front_port=$(free_port)
(cd "$work/deploy/swarm" && "${sudo[@]}" env CHARTD_IMAGE=localhost/tilemint-chartd:swarm FRONT_IMAGE=localhost/tilemint-front:swarm \
  FRONT_PORT="$front_port" /usr/bin/docker -H "unix://$work/docker.sock" stack deploy --resolve-image never -c stack.yaml "$stack" >/dev/null)
base=http://127.0.0.1:$front_port

# converge N [IMAGE]: waits up to 60 s until N replicas run (of IMAGE, if given), all healthy, and the
# front is told exactly their addresses for tasks.chartd.
converge() {
  local want=$1 image=${2:-} running addresses listed front
  for _ in $(seq 300); do
    running=$("${docker[@]}" ps --filter "label=com.docker.swarm.service.name=${stack}_chartd" --filter health=healthy \
      --format '{{.Image}}' | grep -c "${image:-.}" || true)
    total=$("${docker[@]}" ps -q --filter "label=com.docker.swarm.service.name=${stack}_chartd" | wc -l)
    front=$("${docker[@]}" ps -q --filter "label=com.docker.swarm.service.name=${stack}_front" | head -1)
    if [ "$running" = "$want" ] && [ "$total" = "$want" ] && [ -n "$front" ]; then
      addresses=$("${docker[@]}" ps -q --filter "label=com.docker.swarm.service.name=${stack}_chartd" |
        xargs "${docker[@]}" inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' | sort | paste -sd' ')
      listed=$("${docker[@]}" exec "$front" getent ahostsv4 tasks.chartd 2>/dev/null | awk '{ print $1 }' | sort -u |
        paste -sd' ' || true)
      [ "$addresses" = "$listed" ] && return 0
    fi
    sleep 0.2
  done
  fail "$want replicas${image:+ of $image} did not come up with the front following (running $running of $total, front is told '${listed:-}')"
}

# under NAME COMMAND...: runs COMMAND under the load and checks that the load lost nothing.
under() {
  local name=$1 requests not200 connect read write timeout
  shift
  wrk -t 2 -c 8 -d 300s --timeout 10s -s "$load_script" "$base/" -- "$work/$name.answered" >"$work/$name.wrk" 2>&1 &
  wrk_pid=$!
  # So that requests are on their way when it acts: until the load's first answer.
  for _ in $(seq $((first_answer_within * 20))); do
    [ -e "$work/$name.answered" ] && break
    kill -0 "$wrk_pid" 2>/dev/null || fail "$name: wrk ended before its first answer: $(cat "$work/$name.wrk")"
    sleep 0.05
  done
  [ -e "$work/$name.answered" ] || fail "$name: no answer to the load within $first_answer_within s"
  "$@"
  kill -INT "$wrk_pid"
  wait "$wrk_pid" || true
  wrk_pid=""
  read -r requests not200 connect read write timeout < <(awk '$1 == "result" { print $2, $3, $4, $5, $6, $7 }' "$work/$name.wrk")
  [ -n "${requests:-}" ] || fail "$name: wrk gave no result: $(cat "$work/$name.wrk")"
  [ "$requests" -ge 1000 ] || fail "$name: only $requests requests were sent"
  [ "$not200 $connect $read $write $timeout" = "0 0 0 0 0" ] ||
    fail "$name: of $requests requests, $not200 not answered 200; socket errors: connect $connect, read $read, write $write, timeout $timeout"
  echo "swarm: $name: $requests requests, every one answered 200"
}

kill_one() {
  "${docker[@]}" kill "$("${docker[@]}" ps -q --filter "label=com.docker.swarm.service.name=${stack}_chartd" | head -1)" >/dev/null
  # Until the swarm has noticed, the killed one still counts; then the replacement must come up.
  for _ in $(seq 50); do
    [ "$("${docker[@]}" ps -q --filter "label=com.docker.swarm.service.name=${stack}_chartd" | wc -l)" -lt 4 ] && break
    sleep 0.1
  done
  converge 4
}
roll() {
  "${docker[@]}" service update --quiet --detach=false --no-resolve-image --image localhost/tilemint-chartd:swarm-next \
    "${stack}_chartd" >/dev/null
  converge 4 localhost/tilemint-chartd:swarm-next
}
scale() {
  "${docker[@]}" service scale --detach=false "${stack}_chartd=8" >/dev/null
  converge 8
  "${docker[@]}" service scale --detach=false "${stack}_chartd=2" >/dev/null
  converge 2
}

converge 4
[ "$(curl -s --noproxy '*' --max-time 5 -o /dev/null -w '%{http_code}' "$base/healthz")" = 200 ] || fail "the front does not answer /healthz"
under kill kill_one
under update roll
under scale scale
! "${docker[@]}" service logs "${stack}_front" 2>&1 | grep -E '\[(alert|crit|emerg)\]' || fail "the front logged the above"
echo "swarm: ok (a replica killed, a rolling update, scaling 4 -> 8 -> 2: no request lost, the front followed)"
