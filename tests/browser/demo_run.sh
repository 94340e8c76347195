#!/usr/bin/env bash
# demo_run.sh <build dir> [npm prefix]: starts scripts/demo.sh on the build's executables,
# waits until it is ready and runs the browser smoke test against it, then stops the demo
# with SIGTERM (it stops what it started; should it hang, its process group is killed).
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
PREFIX="${2:-$BUILD/npm-browser}"
. "$HERE/playwright.sh"
ensure_playwright "$PREFIX"

WORK="$(mktemp -d)"
INFO="$WORK/demo.env"
NORVANE_BUILD_DIR="$BUILD" NORVANE_DEMO_INFO="$INFO" setsid "$ROOT/scripts/demo.sh" >"$WORK/demo.log" 2>&1 &
DEMO=$!
stop() {
  local status=$?
  kill -TERM "$DEMO" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$DEMO" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$DEMO" 2>/dev/null || true
  if [ "$status" != 0 ]; then echo "--- demo output:"; cat "$WORK/demo.log"; fi
  rm -rf "$WORK"
  exit "$status"
}
trap stop EXIT

for _ in $(seq 1800); do
  [ -s "$INFO" ] && break
  kill -0 "$DEMO" 2>/dev/null || { echo "the demo ended before it was ready" >&2; exit 1; }
  sleep 0.1
done
[ -s "$INFO" ] || { echo "the demo was not ready after 180 s" >&2; exit 1; }
NPM_PREFIX="$PREFIX" timeout 360 node "$HERE/demo_smoke.cjs" "$INFO"
