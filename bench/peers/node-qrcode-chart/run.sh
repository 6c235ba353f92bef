#!/bin/sh
# Starts the node peer in the foreground, after installing its one npm package (qrcode, the version
# package.json names) into a folder of its own, once: ${XDG_CACHE_HOME:-~/.cache}/tilemint/node-qrcode-chart,
# or PEER_DIR. Needs node and npm (scripts/install-deps bench). HOST and PORT set the address
# (127.0.0.1:18080).
set -e
here=$(cd "$(dirname "$0")" && pwd)
dir=${PEER_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tilemint/node-qrcode-chart}
for tool in node npm; do
  command -v $tool >/dev/null || { echo "node-qrcode-chart: $tool is missing (scripts/install-deps bench)" >&2; exit 1; }
done
mkdir -p "$dir"
cp "$here/server.js" "$dir/"
if ! cmp -s "$here/package.json" "$dir/package.json" || [ ! -d "$dir/node_modules/qrcode" ]; then
  cp "$here/package.json" "$dir/"
  (cd "$dir" && npm install --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null)
fi
cd "$dir"
exec node server.js
