#!/usr/bin/env bash
# tilemint-chartd under socket activation, started by systemd-socket-activate on a free loopback port:
# a wrong LISTEN_FDS/LISTEN_PID is refused in one line; the passed socket is served and nothing else is
# bound; the idle limit counts only time with no connection open; and, with a holder that keeps the
# socket and activates the service again as systemd does, a trickle of requests across idle exits loses
# none.
#   activation.sh PATH_TO_TILEMINT_CHARTD
set -euo pipefail
chartd=$1
command -v systemd-socket-activate >/dev/null || { echo "skipped: no systemd-socket-activate"; exit 77; }
command -v ss >/dev/null || { echo "skipped: no ss"; exit 77; }
work=$(mktemp -d)
group=
cleanup() {
  [ -n "$group" ] && kill -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
sample="chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"

# A port no socket uses now, below the range the kernel hands out to port-0 binds and to clients.
ephemeral_low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % (ephemeral_low - 10000)))
    ss -tanH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# Starts systemd-socket-activate ARGS... on 127.0.0.1:$port, a free port, in a process group of its own
# ($group); tries another port if that one was taken meanwhile.
activate() {
  local log=$1
  shift
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    setsid systemd-socket-activate -l "127.0.0.1:$port" "$@" >"$log" 2>&1 &
    group=$!
    for _ in $(seq 100); do
      ss -ltnH "sport = :$port" | grep -q . && return 0
      kill -0 "$group" 2>/dev/null || break
      sleep 0.05
    done
    kill -- "-$group" 2>/dev/null || true
    group=
  done
  echo "cannot start systemd-socket-activate: $(cat "$log")"
  exit 1
}

# Answers "STATUS BYTES" for one request on a fresh connection.
get() { curl -s --noproxy '*' --max-time 10 -o "$work/body" -w '%{http_code} %{size_download}' "http://127.0.0.1:$1/$sample" || true; }

# The pid of the tilemint-chartd in our process group.
chartd_pid() { pgrep -g "$group" -f "^$chartd" | head -1; }

# --- A wrong environment: status 1 and a one-line reason. "self" stands for the program's own pid.
while IFS='|' read -r vars fd3 expected; do
  set +e
  # exec keeps the pid, so $$ in the shell is the program's pid.
  sh -c 'exec env -u LISTEN_FDS -u LISTEN_PID $(echo "$1" | sed "s/self/$$/g") "$2"' sh "$vars" "$chartd" \
    3<"$fd3" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  lines=$(wc -l <"$work/err")
  if [ $rc -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -qF -- "$expected" "$work/err"; then
    fail "env '$vars' (fd 3: $fd3): status $rc, stderr: $(cat "$work/err")"
  fi
done <<'EOF'
LISTEN_FDS=1|/dev/null|LISTEN_PID is not
LISTEN_PID=self|/dev/null|LISTEN_FDS is not
LISTEN_PID=1 LISTEN_FDS=1|/dev/null|names another process
LISTEN_PID=x LISTEN_FDS=1|/dev/null|is not a process id
LISTEN_PID=self LISTEN_FDS=one|/dev/null|is not a number
LISTEN_PID=self LISTEN_FDS=2|/dev/null|exactly one socket
LISTEN_PID=self LISTEN_FDS=1|/dev/null|descriptor 3 passed by LISTEN_FDS is not a socket
EOF

# Passed a socket, --listen is refused rather than bound.
activate "$work/listen.log" "$chartd" --listen 127.0.0.1:0
get "$port" >/dev/null
set +e
wait "$group"
rc=$?
set -e
group=
[ $rc -eq 2 ] && grep -q "cannot be used with a socket passed" "$work/listen.log" \
  || fail "--listen with a passed socket: status $rc, $(cat "$work/listen.log")"

# --- One activation: answered, nothing bound by the service itself, leaves after the idle time only
# once no connection is open.
activate "$work/one.log" "$chartd" --exit-idle-after 1
answer=$(get "$port")
[ "${answer%% *}" = 200 ] && [ "$(head -c 4 "$work/body" | tail -c 3)" = PNG ] || fail "sample request: '$answer'"
pid=$(chartd_pid)
if [ -z "$pid" ]; then
  fail "no tilemint-chartd running after the first request"
else
  sockets=$(ss -ltunpH | grep "pid=$pid," || true)
  [ "$(grep -c . <<<"$sockets")" -eq 1 ] && grep -q "127.0.0.1:$port " <<<"$sockets" \
    || fail "the service holds listening sockets other than the one passed: $sockets"
  # An open connection keeps it, well past the idle limit.
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  sleep 2.5
  kill -0 "$pid" 2>/dev/null || fail "left with a connection open"
  exec 5>&-
  start=$(date +%s%N)
  while kill -0 "$pid" 2>/dev/null && [ $(($(date +%s%N) - start)) -lt 5000000000 ]; do sleep 0.05; done
  took=$((($(date +%s%N) - start) / 1000000))
  if kill -0 "$pid" 2>/dev/null; then
    fail "still running 5 s after the last connection closed"
  elif [ $took -lt 900 ]; then
    fail "left ${took} ms after the last connection closed, before the idle limit of 1 s"
  fi
fi
kill -- "-$group" 2>/dev/null || true
group=

# --- A holder that keeps the socket, as systemd does, and starts the service on the next connection
# each time it has left; requests arrive with gaps around the idle limit, so that some come while the
# service is leaving. Every one must be answered.
activate "$work/holder.log" bash -c '
  while :; do
    ( LISTEN_PID=$BASHPID exec systemd-socket-activate "$@" --exit-idle-after 1 )
    echo "exit $?"
  done' holder "$chartd"
lost=0
for gap in 0.90 0.94 0.97 0.99 1.00 1.01 1.02 1.03 1.05 1.08 0.2 0.2; do
  answer=$(get "$port")
  [ "${answer%% *}" = 200 ] || { lost=$((lost + 1)); echo "request after a gap: '$answer'"; }
  sleep "$gap"
done
[ $lost -eq 0 ] || fail "$lost requests not answered across idle exits"
exits=$(grep -c '^exit 0$' "$work/holder.log" || true)
[ "$exits" -ge 3 ] || fail "expected the service to leave and come back at least 3 times, saw $exits exits"
grep '^exit [1-9]' "$work/holder.log" && fail "the service exited with an error"

if [ $failures -ne 0 ]; then
  echo "--- one activation:"; cat "$work/one.log"
  echo "--- holder:"; tail -40 "$work/holder.log"
  exit 1
fi
echo "activation: all passed ($exits idle exits under the trickle)"
