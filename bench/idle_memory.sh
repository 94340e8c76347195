#!/usr/bin/env bash
# Idle resident memory of the gateway: starts a copy of build/norvane-gateway in a fresh
# temporary directory (no broker, no devices), waits 2 s, reads VmRSS and VmHWM from /proc
# and stops it with SIGTERM. Also lists the resident memory of each mapped file (the
# executable and every shared library) and of the anonymous memory, largest first.
# Usage: bench/idle_memory.sh [build-dir]   (default: build)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
EXE="$BUILD/norvane-gateway"
[ -x "$EXE" ] || { echo "no executable at $EXE; build it first" >&2; exit 1; }

DIR="$(mktemp -d /tmp/norvane-idle-XXXXXX)"
PID=""
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$DIR"
}
trap cleanup EXIT

cp "$EXE" "$DIR/"
# A random high port for the local HTTP server, so an already running gateway does not collide.
PORT="$((20000 + RANDOM % 20000))"

cd "$DIR"
env -u MQTT_BROKER_ADDRESS -u GATEWAY_COMMUNICATION_MODE -u MQTT_ENABLED \
  API_SERVICE_PORT="$PORT" ./norvane-gateway 2>"$DIR/gateway.log" &
PID=$!
sleep 2
if ! kill -0 "$PID" 2>/dev/null; then
  echo "gateway exited early:" >&2
  cat "$DIR/gateway.log" >&2
  exit 1
fi
RSS="$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")"
HWM="$(awk '/^VmHWM:/ {print $2}' "/proc/$PID/status")"
THREADS="$(awk '/^Threads:/ {print $2}' "/proc/$PID/status")"
# Rss per mapping from smaps: a header line names the mapping (its 6th field the file, when
# there is one), the Rss: line below it the resident kB.
PER_FILE="$(awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6); next }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%7d kB  %s\n", rss[n], n }' "/proc/$PID/smaps" | sort -rn)"
kill -TERM "$PID"
STATUS=0
wait "$PID" || STATUS=$?
PID=""

awk -v rss="$RSS" -v hwm="$HWM" 'BEGIN {
  printf "idle VmRSS: %d kB (%.1f MB)\n", rss, rss / 1024
  printf "idle VmHWM: %d kB (%.1f MB)\n", hwm, hwm / 1024
}'
echo "threads: $THREADS"
echo "resident memory by mapping:"
echo "$PER_FILE"
echo "exit status after SIGTERM: $STATUS"
