#!/bin/bash
# The nginx front of deploy/swarm/stack.yaml: the shipped front (/etc/tilemint/tilemint-chartd.conf, a
# swarm config), but that it finds the replicas by name, tasks.chartd (CHARTD_TASKS) at port 8080
# (CHARTD_PORT), asking the swarm's DNS again at most a second after it last did, and spreads the
# requests over the addresses it is given, passing on to the next as its upstream block would.
# Debian's nginx 1.22 and 1.26 cannot re-resolve the servers of an upstream block ("resolve" is not in
# the open-source nginx), and rewriting the block and reloading closes the idle keep-alive connections
# of the clients, which loses the requests some of them are sending at that moment.
set -euo pipefail
tasks=${CHARTD_TASKS:-tasks.chartd}
port=${CHARTD_PORT:-8080}
shipped=/etc/tilemint/tilemint-chartd.conf
mkdir -p /run/tilemint /var/cache/nginx/tilemint
chown www-data: /var/cache/nginx/tilemint
# The swarm's DNS answers at 127.0.0.11 in every task.
awk -v replicas="$tasks:$port" '
  /^upstream tilemint_chartd \{/ { skip = 1 }
  skip { if (/^\}/) skip = 0; next }
  /^server \{/ { print; print "    resolver 127.0.0.11 valid=1s ipv6=off;"; print "    resolver_timeout 1s;"
                 print "    set $tilemint_replicas " replicas ";"; next }
  { sub(/proxy_pass http:\/\/tilemint_chartd;/, "proxy_pass http://$tilemint_replicas;"); print }' \
  "$shipped" >/run/tilemint/front.conf
# shellcheck disable=SC2016  # nginx's variable, not the shell's
grep -q 'proxy_pass http://$tilemint_replicas;' /run/tilemint/front.conf ||
  { echo "front: $shipped has no 'proxy_pass http://tilemint_chartd;' to point at $tasks" >&2; exit 1; }
cat >/run/tilemint/nginx.conf <<CONF
user www-data;
worker_processes auto;
pid /run/tilemint/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    include /run/tilemint/front.conf;
}
CONF
exec nginx -c /run/tilemint/nginx.conf -g 'daemon off;'
