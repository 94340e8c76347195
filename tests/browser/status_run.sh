#!/usr/bin/env bash
# status_run.sh <build dir> [npm prefix]: the dashboard's live status in headless Chromium
# against the real executable in HTTP mode with a 1 s keep-alive interval, the simulated core
# and two configured ShenXing terminals: one the test runs (and stops and restarts), one
# where nothing listens. Everything on 127.0.0.1; the screenshot lands in the build tree.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PREFIX="${2:-$BUILD/npm-browser}"
. "$HERE/playwright.sh"
ensure_playwright "$PREFIX"

WORK="$(mktemp -d)"
PIDS=()
stop() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "$status" != 0 ]; then echo "--- gateway log:"; tail -n 40 "$WORK/gateway/gateway.log" || true; fi
  rm -rf "$WORK"
  exit "$status"
}
trap stop EXIT

read -r API_PORT LIVE_PORT DEAD_PORT < <(python3 -c 'import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')
KEY="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
DEVICES='[{"id":"terminal-live","name":"Main entrance","model":"SHENXING","ipAddress":"127.0.0.1","port":'$LIVE_PORT',"protocol":"http","username":"admin","password":"admin"},
 {"id":"terminal-dead","name":"Back door","model":"SHENXING","ipAddress":"127.0.0.1","port":'$DEAD_PORT',"protocol":"http","username":"admin","password":"admin"}]'
# The core lists the same terminals, so its device sync keeps them.
echo '{"pairingCode":"135790","devices":'"$DEVICES"',"servers":[],"people":[]}' >"$WORK/core.json"
CORE_API_SECRET_KEY="$KEY" "$BUILD/devsim" --protocol core --port 0 --data "$WORK/core.json" >"$WORK/core.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do grep -q 'listening on' "$WORK/core.log" && break; sleep 0.1; done
CORE_PORT="$(sed -n 's/^devsim: .* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/core.log" | head -n 1)"
[ -n "$CORE_PORT" ] || { echo "the simulated core did not start" >&2; cat "$WORK/core.log"; exit 1; }

mkdir "$WORK/gateway"
cp "$BUILD/norvane-gateway" "$WORK/gateway/"
cat >"$WORK/gateway/config.json" <<JSON
{"IP_ADDRESS":"127.0.0.1","GATEWAY_NAME":"Status Gateway","GATEWAY_ID":"5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6",
 "TENANT_ID":"0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10","DEVICES":$DEVICES,"SERVERS":[]}
JSON
PASSWORD_FILE="$WORK/admin-password"
od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >"$PASSWORD_FILE"
env -i -C "$WORK/gateway" PATH="$PATH" LANG=C.UTF-8 API_SERVICE_PORT="$API_PORT" MQTT_ENABLED=false \
  ADMIN_PASSWORD_FILE="$PASSWORD_FILE" \
  CORE_API_BASE_URL="http://127.0.0.1:$CORE_PORT" CORE_API_SECRET_KEY="$KEY" UPLOAD_CAPTURE_IMAGE=false \
  GATEWAY_KEEPALIVE_INTERVAL_SECONDS=1 "$WORK/gateway/norvane-gateway" >"$WORK/gateway/gateway.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$API_PORT") 2>/dev/null && break; sleep 0.1; done

mkdir -p "$BUILD/browser-shots"
NPM_PREFIX="$PREFIX" timeout 240 node "$HERE/status_smoke.cjs" "http://127.0.0.1:$API_PORT" "$BUILD/devsim" "$LIVE_PORT" \
  "$BUILD/browser-shots/dashboard-status.png" "$PASSWORD_FILE"
