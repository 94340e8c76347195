#!/usr/bin/env bash
# run.sh <page_host> [npm prefix]: installs playwright-core (never a browser), starts the
# page host on a free loopback port and runs the smoke test against it.
set -euo pipefail
HOST_BIN="$1"
PREFIX="${2:-$(cd "$(dirname "$0")/../.." && pwd)/build/npm}"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/playwright.sh"
ensure_playwright "$PREFIX"
WORK="$(mktemp -d)"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$HOST_BIN" "$PORT" "$WORK" >"$WORK/host.log" 2>&1 &
HOST_PID=$!
trap 'kill $HOST_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
for _ in $(seq 1 100); do grep -q READY "$WORK/host.log" 2>/dev/null && break; sleep 0.1; done
NPM_PREFIX="$PREFIX" timeout 240 node "$HERE/pages_smoke.cjs" "http://127.0.0.1:$PORT" "$WORK/host.log"
