# Sourced by the load benchmarks: FindPeer NAME prints the run.sh of the peer NAME (node-qrcode-chart,
# go-qrcode-chart) in bench/peers/ ($root is the repository). $PEER overrides it. The peers' tools come
# with scripts/install-deps bench.
FindPeer() {
  local name=$1 run
  run=${PEER:-$root/bench/peers/$name/run.sh}
  [ -x "$run" ] || { echo "$(basename "$0"): no executable $run for the $name peer" >&2; exit 1; }
  echo "$run"
}
