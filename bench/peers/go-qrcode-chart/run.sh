#!/bin/sh
# Builds the Go peer offline against Debian's Go packages (golang-go, golang-github-skip2-go-qrcode-dev:
# scripts/install-deps bench) into ${XDG_CACHE_HOME:-~/.cache}/tilemint/go-qrcode-chart (or PEER_DIR),
# and starts it in the foreground. HOST and PORT set the address (127.0.0.1:18081).
set -e
here=$(cd "$(dirname "$0")" && pwd)
dir=${PEER_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tilemint/go-qrcode-chart}
if ! command -v go >/dev/null || [ ! -d /usr/share/gocode/src/github.com/skip2/go-qrcode ]; then
  echo "go-qrcode-chart: go or skip2/go-qrcode is missing (scripts/install-deps bench)" >&2
  exit 1
fi
mkdir -p "$dir"
if [ ! -x "$dir/go-qrcode-chart" ] || [ "$here/main.go" -nt "$dir/go-qrcode-chart" ]; then
  cp "$here/main.go" "$dir/"
  (cd "$dir" && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$dir/.gocache GOFLAGS= go build -o go-qrcode-chart main.go)
fi
exec "$dir/go-qrcode-chart"
