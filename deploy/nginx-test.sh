#!/usr/bin/env bash
# Checks deploy/nginx/tilemint-chartd.conf in front of two tilemint-chartd replicas on loopback: the
# second identical request is a cache hit with the same picture, a secret-looking text never is,
# whatever the replicas send as no-store is not kept, both replicas get requests, and /metrics is not
# served through the front, If-Match and If-None-Match get the same answers through the front as from
# a replica, and a client over the rate limit gets 429 with Retry-After while another
# does not, and 200 again after the wait. nginx runs as this user, with its files in a temporary
# directory.
#
# With churn, it checks instead that a stream of new texts is evicted by the cache's inactive time and
# never fills the keys zone (a full zone answers 500 when two workers race for the key one of them
# freed): in a zone of about 2,000 keys with inactive=1s, 2,400 new texts over 16 s from two clients
# at once are all answered 200, nginx logs no alert, and most of them have left the cache by the end.
# (nginx's cache manager first looks at an empty cache 10 s after it starts, hence the slow stream.)
#
# Usage: deploy/nginx-test.sh PATH/TO/tilemint-chartd [churn]     exits 77 (skipped) when nginx is missing
set -euo pipefail
chartd=$1
mode=${2:-}
conf=$(cd "$(dirname "$0")" && pwd)/nginx/tilemint-chartd.conf
nginx=$(command -v nginx || ls /usr/sbin/nginx 2>/dev/null || true)
[ -n "$nginx" ] || { echo "nginx-test: nginx is missing (Debian package nginx-light); skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "nginx-test: FAIL: $*" >&2; cat "$work"/error.log >&2 2>/dev/null || true; exit 1; }

ports=()
replicas=(1 2)
# A zone of 256k holds about 2,000 keys; the rate limit is lifted, as every request comes from one address.
tune=()
[ "$mode" != churn ] || {
  replicas=(1)
  tune=(-e "s|keys_zone=tilemint:[0-9]*[km]|keys_zone=tilemint:256k|" -e "s|inactive=[0-9]*[smhd]|inactive=1s|"
        -e "s|rate=20r/s|rate=100000r/s|" -e "/server 127.0.0.1:8082 /d")
}
for replica in "${replicas[@]}"; do
  "$chartd" --listen 127.0.0.1:0 --threads 2 --access-log "$work/replica$replica.log" >"$work/replica$replica.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$work/replica$replica.out" && break; sleep 0.1; done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/replica$replica.out")
  [ -n "$port" ] || fail "replica $replica did not start: $(cat "$work/replica$replica.out")"
  ports+=("$port")
done

# The cache directory, and the shipped file with the replicas, that directory and a free port of this run.
mkdir -p "$work/cache" "$work/temp"
user=""
if [ "$(id -u)" -eq 0 ]; then  # the workers would run as nobody, who cannot write here
  chmod 755 "$work"
  chown nobody:nogroup "$work/cache" "$work/temp"
  user="user nobody nogroup;"
fi
# A port is free when chosen, but another process may take it before nginx binds it: then try another.
for attempt in 1 2 3 4 5; do
  front=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed "${tune[@]}" -e "s|server 127.0.0.1:8081 |server 127.0.0.1:${ports[0]} |" -e "s|server 127.0.0.1:8082 |server 127.0.0.1:${ports[1]:-} |" \
    -e "s|/var/cache/nginx/tilemint|$work/cache|" -e "s|listen 80;|listen 127.0.0.1:$front;|" -e "/listen \[::\]:80;/d" \
    "$conf" >"$work/tilemint-chartd.conf"
  grep -q "127.0.0.1:${ports[-1]} " "$work/tilemint-chartd.conf" || fail "the upstream block no longer lists 127.0.0.1:8081 and :8082"
  [ ${#tune[@]} -eq 0 ] || grep -q "keys_zone=tilemint:256k .*inactive=1s" "$work/tilemint-chartd.conf" ||
    fail "the cache is no longer set by keys_zone=tilemint:SIZE ... inactive=TIME"
  cat >"$work/nginx.conf" <<CONF
$user
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    include $work/tilemint-chartd.conf;
}
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" 2>"$work/start.err" && break
  grep -qs "Address already in use" "$work/start.err" "$work/error.log" && [ $attempt -lt 5 ] ||
    fail "nginx does not start: $(cat "$work/start.err")"
done
base=http://127.0.0.1:$front
for _ in $(seq 50); do curl -s -o /dev/null --noproxy '*' "$base/healthz" && break; sleep 0.1; done

if [ "$mode" = churn ]; then
  texts=2400
  for client in 1 2; do
    for i in $(seq $((texts / 2))); do
      printf 'url = "%s"\noutput = /dev/null\n' "$base/chart?chs=100x100&cht=qr&chl=churn-$client-$i"
    done >"$work/urls$client"
    curl -s --noproxy '*' --rate 75/s -K "$work/urls$client" -w '%{http_code}\n' >"$work/status$client" &
    pids+=($!)
  done
  wait "${pids[-1]}" "${pids[-2]}"
  statuses=$(cat "$work/status1" "$work/status2" | sort | uniq -c | awk '{ printf "%s %s, ", $1, $2 }')
  [ "$statuses" = "$texts 200, " ] || fail "a stream of $texts new texts got: ${statuses%, }"
  ! grep -E '\[(alert|crit|emerg)\]' "$work/error.log" || fail "nginx logged the above while the stream ran"
  kept=$(find "$work/cache" -type f | wc -l)
  [ "$kept" -le $((texts / 2)) ] || fail "$kept of the $texts texts are still kept: the stream filled the keys zone"
  echo "nginx-test: ok (churn: $texts new texts answered 200 in a zone of about 2,000 keys, $kept kept at the end)"
  exit 0
fi

# "STATUS CACHE-STATUS CACHE-CONTROL" of GET target through the front; the body goes to file $2.
get() {
  curl -s --noproxy '*' --max-time 5 -D "$work/head" -o "${2:-/dev/null}" "$base$1" >/dev/null || echo "curl failed"
  awk 'NR == 1 { status = $2 } tolower($1) == "x-cache-status:" { cache = $2 }
       tolower($1) == "cache-control:" { $1 = ""; control = $0 }
       END { gsub(/\r/, "", cache); gsub(/\r| /, "", control); printf "%s %s %s\n", status, (cache == "" ? "-" : cache), control }' "$work/head"
}

sample='/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A'
read -r status cache _ < <(get "$sample" "$work/first.png")
[ "$status $cache" = "200 MISS" ] || fail "first sample request: $status $cache"
read -r status cache _ < <(get "$sample" "$work/second.png")
[ "$status $cache" = "200 HIT" ] || fail "second sample request: $status $cache, not a cache hit"
cmp -s "$work/first.png" "$work/second.png" || fail "the cached picture differs from the first"

# Errors carry no Cache-Control, so they are never kept.
for _ in 1 2; do
  read -r status cache _ < <(get '/chart?chs=300x300&cht=qr')
  [ "$status $cache" = "400 MISS" ] || fail "an error answer: $status $cache"
done

# Secret-looking texts in the spellings clients send: none may ever be a hit. The front knows the
# plain ones itself; the last is caught only by the replicas marking it no-store, so it is checked
# when they do.
secrets=('otpauth%3A%2F%2Ftotp%2Fme%3Fsecret%3DJBSWY3DPEHPK3PXP' 'otpauth://totp/me?secret=JBSWY3DPEHPK3PXP'
         'OTPAUTH%3a%2F%2Fhotp%2Fx' 'otpauth-migration%3A%2F%2Foffline%3Fdata%3DCjEKCkhlbGxv'
         'WIFI%3AT%3AWPA%3BS%3Ahome%3BP%3Ahunter2%3B%3B' '%6Ftpauth%3A%2F%2Ftotp%2Fme')
for secret in "${secrets[@]}"; do
  target="/chart?chs=200x200&cht=qr&chl=$secret"
  for _ in 1 2 3; do
    read -r status cache control < <(get "$target")
    [ "$status" = 200 ] || fail "$target: status $status"
    [ "$cache" != HIT ] && continue
    case "$secret:$control" in
    %6F*:*no-store* | %6F*:*private*) fail "$target: a $control answer was cached" ;;
    %6F*) ;;
    *) fail "$target: a secret-looking text was answered from the cache" ;;
    esac
  done
done

# Preconditions, answered alike by a replica and through the front (RFC 9110 section 13): each case
# straight to a replica, then twice through the front, where the second may be a hit that nginx weighs
# itself. "METHOD|TARGET|IF-MATCH|IF-NONE-MATCH|STATUS", "-" for a header not sent; TAG stands for the
# target's entity tag. From an address of its own, so that the rate limit stays out of it.
fresh='/chart?chs=310x310&cht=qr&chl=If-Match'
tag_of() {
  curl -s --noproxy '*' -D - -o /dev/null "http://127.0.0.1:${ports[0]}$1" |
    awk 'tolower($1) == "etag:" { gsub(/\r/, "", $2); print $2 }'
}
tag=$(tag_of "$fresh")
[ -n "$tag" ] || fail "$fresh has no ETag"
secret='/chart.svg?chs=300x300&cht=qr&chl=otpauth-migration%3A%2F%2Foffline%3Fdata%3DCjEK'
preconditions=(
  "GET|$fresh|\"other\"|-|412" "GET|$fresh|TAG|-|200" "GET|$fresh|*|-|200" "GET|$fresh|W/TAG|-|412"
  "GET|$fresh|\"other\", TAG|-|200" "HEAD|$fresh|\"other\"|-|412" "GET|$fresh|\"other\"|TAG|412"
  "GET|$fresh|TAG|TAG|304" "GET|$fresh|-|TAG|304" "POST|$fresh|\"other\"|-|412" "POST|$fresh|TAG|-|200"
  "GET|$secret|\"other\"|-|412" "GET|$secret|*|-|200" "GET|/healthz|\"other\"|-|412"
)
# The status of METHOD TARGET IF-MATCH IF-NONE-MATCH sent to base URL $5.
conditional() {
  local args=(-s --noproxy '*' --max-time 5 --interface 127.0.0.4 -o /dev/null -w '%{http_code}')
  [ "$3" != - ] && args+=(-H "If-Match: ${3//TAG/$tag}")
  [ "$4" != - ] && args+=(-H "If-None-Match: ${4//TAG/$tag}")
  local url=$5$2
  case $1 in
  HEAD) args+=(-I) ;;
  POST) args+=(--data-raw "${2#*\?}") url=$5${2%%\?*} ;;  # the query as the form body
  esac
  curl "${args[@]}" "$url" || echo "curl failed"
}
for row in "${preconditions[@]}"; do
  IFS='|' read -r method target if_match if_none_match expected <<<"$row"
  direct=$(conditional "$method" "$target" "$if_match" "$if_none_match" "http://127.0.0.1:${ports[0]}")
  first=$(conditional "$method" "$target" "$if_match" "$if_none_match" "$base")
  again=$(conditional "$method" "$target" "$if_match" "$if_none_match" "$base")
  [ "$direct $first $again" = "$expected $expected $expected" ] ||
    fail "$method $target If-Match: $if_match If-None-Match: $if_none_match: the replica answers $direct, the front $first then $again, not $expected"
done

[ "$(curl -s --noproxy '*' "$base/healthz")" = ok ] || fail "/healthz through the front"
server=$(curl -s --noproxy '*' -D - -o /dev/null "$base/healthz" | awk 'tolower($1) == "server:" { sub(/\r$/, ""); $1 = ""; print substr($0, 2) }')
[ "$server" = nginx ] || fail "the front says 'Server: $server', not 'Server: nginx' (server_tokens off)"
read -r status _ _ < <(get /metrics)
[ "$status" = 404 ] || fail "/metrics is served through the front ($status)"

# The rate limit per client address: a burst well over the shipped one, from an address that has
# sent nothing yet, on one keep-alive connection so that it is over before much of the rate comes back.
burst=$(sed -n 's/.*limit_req zone=tilemint_clients burst=\([0-9]*\).*/\1/p' "$conf")
[ -n "$burst" ] || fail "the front no longer limits the rate per client (limit_req ... burst=N)"
urls=()
for _ in $(seq $((3 * burst))); do urls+=(-o /dev/null "$base$sample"); done
curl -s --noproxy '*' --max-time 20 --interface 127.0.0.3 -w '%{http_code}\n' "${urls[@]}" >"$work/burst"
ok=$(grep -c '^200$' "$work/burst" || true)
limited=$(grep -c '^429$' "$work/burst" || true)
[ $((ok + limited)) -eq $((3 * burst)) ] || fail "a burst got answers other than 200 and 429: $(sort "$work/burst" | uniq -c)"
[ "$limited" -gt 0 ] || fail "a burst of $((3 * burst)) requests got no 429"
[ "$ok" -gt "$burst" ] || fail "only $ok of the burst got 200, not the $burst the burst allows and more"
# A few more at once: the rate gives one back every 50 ms, which a slow start of curl may already
# have let in, but not one for each of these.
again=()
for _ in 1 2 3 4 5; do again+=(-o /dev/null "$base$sample"); done
curl -s --noproxy '*' --max-time 5 --interface 127.0.0.3 -D "$work/limited.head" "${again[@]}"
retry=$(awk 'tolower($1) == "retry-after:" { gsub(/\r/, "", $2); print $2; exit }' "$work/limited.head")
grep -q '^HTTP/[0-9.]* 429 ' "$work/limited.head" || fail "the burst's client is not limited any more at once"
[ -n "$retry" ] || fail "a 429 without Retry-After"
# Another address is not held back by it.
status=$(curl -s --noproxy '*' --max-time 5 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "$base$sample")
[ "$status" = 200 ] || fail "another client got $status while the first one was limited"
# After the wait it asked for, the same client is answered again.
sleep "$retry"
status=$(curl -s --noproxy '*' --max-time 5 --interface 127.0.0.3 -o /dev/null -w '%{http_code}' "$base$sample")
[ "$status" = 200 ] || fail "after Retry-After: $retry the limited client still got $status"

for replica in 1 2; do
  grep -q " GET /chart " "$work/replica$replica.log" || fail "replica $replica got no chart request"
done
echo "nginx-test: ok (hit on the second request, secrets never cached, both replicas used, $limited of a burst of $((3 * burst)) limited, answered again after Retry-After: $retry)"
