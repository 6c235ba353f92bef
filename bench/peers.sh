# Sourced by the load benchmarks: FindPeer NAME prints the run.sh of the peer NAME (node-qrcode-chart,
# go-qrcode-chart) from the shared folder next to the repository ($root), or next to its main checkout
# when $root is a git worktree. $PEER overrides the search. Exits the script, saying where it looked,
# when the peer is missing.
FindPeer() {
  local name=$1 candidate common
  if [ -n "${PEER:-}" ]; then
    [ -x "$PEER" ] || { echo "$(basename "$0"): PEER=$PEER is not an executable run.sh" >&2; exit 1; }
    echo "$PEER"
    return
  fi
  local candidates=("$root/../shared/peers/$name/run.sh")
  common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  [ -n "$common" ] && candidates+=("$(dirname "$common")/../shared/peers/$name/run.sh")
  for candidate in "${candidates[@]}"; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "$(basename "$0"): the $name peer is missing; looked for ${candidates[*]}" >&2
  echo "$(basename "$0"): put the shared folder next to the repository, or set PEER=/path/to/run.sh" >&2
  exit 1
}
