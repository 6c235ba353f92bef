#!/usr/bin/env bash
# Whether two builds of tilemint-chartd answer byte for byte alike: every level, a table of picture
# sizes and text lengths (every symbol width comes up), margins, colours and every format. Prints each
# difference and a summary; exits 1 when any answer body differs.
#
# Usage: bench/chartd/same-bytes.sh OLD_BUILD [NEW_BUILD]     (NEW_BUILD default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=$(cd "$1" && pwd)/chartd/tilemint-chartd
new=$(cd "${2:-$root/build}" && pwd)/chartd/tilemint-chartd
[ -x "$old" ] && [ -x "$new" ] || { echo "build tilemint-chartd in both folders first" >&2; exit 1; }
. "$root/bench/scratch.sh"

start() {  # binary name: starts it on a free port (in this shell, so that the exit stops it)
  "$1" --listen 127.0.0.1:0 --threads 2 --cache-mb 0 >"$work/$2.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/$2.out" && break; sleep 0.05; done
}
port_of() { sed -n 's|.*http://127.0.0.1:\([0-9]*\)/chart.*|\1|p' "$work/$1.out"; }
start "$old" old
start "$new" new
old_port=$(port_of old)
new_port=$(port_of new)
[ -n "$old_port" ] && [ -n "$new_port" ] || { cat "$work"/*.out >&2; exit 1; }

python3 - "$old_port" "$new_port" <<'PY'
import hashlib, random, sys, urllib.parse, urllib.request
old_port, new_port = sys.argv[1:3]
random.seed(20261226)
alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:abcdefghijklmnopqrstuvwxyz\u00e9\u65e5"
queries = []
for level in "LMQH":
    for length in (1, 13, 17, 40, 100, 200, 400, 700, 1000, 1500, 2000, 2900):
        for side in ("100x100", "300x300", "333x200", "999x999", "1000x1000"):
            text = "".join(random.choice(alphabet) for _ in range(length))
            queries.append({"cht": "qr", "chs": side, "chld": level + "|" + str(random.choice((0, 1, 4))), "chl": text})
for i in range(40):  # colours, charsets and the other formats
    q = {"cht": "qr", "chs": random.choice(("120x120", "300x300", "640x480")), "chld": random.choice("LMQH"),
         "chl": "".join(random.choice(alphabet[:-2]) for _ in range(random.choice((5, 60, 300))))}
    if i % 4 == 0: q["chco"] = "3366CC"; q["chf"] = "bg,s,FFEECC80"
    if i % 4 == 1: q["choe"] = "ISO-8859-1"
    q["chof"] = ("png", "gif", "svg", "json")[i % 4]
    queries.append(q)
def get(port, query):
    url = "http://127.0.0.1:%s/chart?%s" % (port, urllib.parse.urlencode(query))
    try:
        with urllib.request.urlopen(url) as r: return r.status, r.read()
    except urllib.error.HTTPError as e: return e.code, e.read()
differing = statuses = 0
for q in queries:
    (s1, b1), (s2, b2) = get(old_port, q), get(new_port, q)
    if s1 != s2 or b1 != b2:
        differing += 1
        print("differs: %s (%d %s, %d %s)" % (urllib.parse.urlencode(q)[:120], s1, hashlib.sha256(b1).hexdigest()[:12],
                                           s2, hashlib.sha256(b2).hexdigest()[:12]))
    statuses += s1 == 200
print("%d answers compared (%d pictures, the rest refusals), %d differ" % (len(queries), statuses, differing))
sys.exit(1 if differing else 0)
PY
