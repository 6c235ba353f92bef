# Sourced by the wrk benchmarks once $threads is set: the servers run on cores 0..threads-1 and wrk on
# the others ($server_cpus, $client_cpus, $client_threads); $work is a scratch folder, and every
# process id added to pids is stopped, and the folder removed, on exit.
cores=$(nproc)
server_cpus="0-$((threads - 1))"
if [ "$cores" -gt "$threads" ]; then client_cpus="$threads-$((cores - 1))"; client_threads=$(( cores - threads < 4 ? cores - threads : 4 ));
else client_cpus="0-$((cores - 1))"; client_threads=2; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
