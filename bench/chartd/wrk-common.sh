# Sourced by the wrk benchmarks once $threads is set: the servers run on cores 0..threads-1 and wrk on
# the others ($server_cpus, $client_cpus, $client_threads); bench/scratch.sh gives $work and pids.
cores=$(nproc)
server_cpus="0-$((threads - 1))"
if [ "$cores" -gt "$threads" ]; then client_cpus="$threads-$((cores - 1))"; client_threads=$(( cores - threads < 4 ? cores - threads : 4 ));
else client_cpus="0-$((cores - 1))"; client_threads=2; fi

. "$root/bench/scratch.sh"
