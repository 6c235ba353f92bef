# Sourced by the load benchmarks: $work is a scratch folder, and every process id added to pids, or
# written to "$work/pids" (one a line, by a function run in a subshell, such as inside $(...)), is
# stopped, and the folder removed, when the script exits.
work=$(mktemp -d)
pids=()
cleanup() {
  local pid all=("${pids[@]}")
  [ -f "$work/pids" ] && mapfile -t -O ${#all[@]} all <"$work/pids"
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${all[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Those started in a subshell are not this shell's children: wait for them to go, then make them.
  for pid in "${all[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
