#!/usr/bin/env bash
# scripts/demo.sh: the gateway with simulated peers, all on 127.0.0.1 on free ports, in a
# fresh temporary directory: a mosquitto broker, the simulated core, two simulated terminals
# (ShenXing and MinMoe), a simulated B3R face server and the gateway (a copy of build/norvane-gateway
# with a .env pointing at them). The gateway is paired through its own API with the core's
# pairing code, pulls the two terminals and the server, and the core's people are sent to
# the terminals. Prints the page's address and runs until Ctrl-C or SIGTERM, which stop
# every process it started and remove the directory.
#
# Needs the README's build (build/norvane-gateway and build/devsim); NORVANE_BUILD_DIR names
# another build directory. NORVANE_DEMO_INFO=FILE also writes the addresses and simulator
# credentials there as KEY=VALUE lines (mode 0600), for scripts driving the demo.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NORVANE_BUILD_DIR:-$ROOT/build}"
GATEWAY_BIN="$BUILD/norvane-gateway"
DEVSIM="$BUILD/devsim"
MOSQUITTO=/usr/sbin/mosquitto
PAIRING_CODE=246810

die() {
  echo "demo: $*" >&2
  exit 1
}
for f in "$GATEWAY_BIN" "$DEVSIM"; do
  [ -x "$f" ] || die "$f is missing: run the README's build command first"
done
[ -x "$MOSQUITTO" ] || die "$MOSQUITTO is missing: run scripts/install-deps.sh first"
for tool in curl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh first"
done

DIR="$(mktemp -d "${TMPDIR:-/tmp}/norvane-demo.XXXXXX")"
PIDS=()
NAMES=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Bounded: whatever has not ended within 5 s is killed.
  for _ in $(seq 50); do
    local alive=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
  [ -n "${NORVANE_DEMO_INFO:-}" ] && rm -f "$NORVANE_DEMO_INFO"
  echo "demo: stopped" >&2
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME LOG COMMAND...: runs COMMAND in the background, remembered for the cleanup. In
# a session of its own, so the terminal's Ctrl-C reaches only this script, which then stops
# the components itself rather than finding them gone.
start() {
  local name="$1" log="$2"
  shift 2
  setsid "$@" >"$log" 2>&1 &
  PIDS+=("$!")
  NAMES+=("$name")
}
# fail_with NAME LOG MESSAGE: the message and the end of the component's log.
fail_with() {
  echo "demo: $3" >&2
  [ -f "$2" ] && { echo "--- last lines of $1's log:" >&2; tail -n 20 "$2" >&2; }
  exit 1
}
# wait_until SECONDS NAME LOG COMMAND...: polls COMMAND until it succeeds; fails when the
# component's process (the last one started under NAME) has ended or the time is up.
wait_until() {
  local limit="$1" name="$2" log="$3" pid=""
  shift 3
  for i in "${!NAMES[@]}"; do [ "${NAMES[$i]}" = "$name" ] && pid="${PIDS[$i]}"; done
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then fail_with "$name" "$log" "$name exited while starting"; fi
    [ "$SECONDS" -lt "$end" ] || fail_with "$name" "$log" "$name not ready after ${limit} s"
    sleep 0.1
  done
}
# free_ports N: N distinct ports free on 127.0.0.1 right now, on one line.
free_ports() {
  python3 -c 'import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# last_pid NAME: the process last started under NAME.
last_pid() { local pid=""; for i in "${!NAMES[@]}"; do [ "${NAMES[$i]}" = "$1" ] && pid="${PIDS[$i]}"; done; echo "$pid"; }
# serving SECONDS NAME PORT LOG: the component is alive and listening on PORT within
# SECONDS, and its log does not say the port was taken (another process may hold it).
serving() {
  local end=$((SECONDS + $1)) pid
  pid="$(last_pid "$2")"
  while [ "$SECONDS" -lt "$end" ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    grep -qiE 'address already in use|is not available' "$4" 2>/dev/null && return 1
    if listening "$3"; then
      sleep 0.3
      kill -0 "$pid" 2>/dev/null && ! grep -qiE 'address already in use|is not available' "$4" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}
# give_up NAME: stops the component last started under NAME (a port it picked was taken).
give_up() {
  local pid
  pid="$(last_pid "$1")"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
# devsim_ports LOG: the ports a devsim process printed, one a line.
devsim_ports() { sed -n 's/^devsim: .* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1"; }
devsim_ready() { [ "$(devsim_ports "$1" | wc -l)" -ge "$2" ]; }
# Management calls carry the installer's session (cookie jar) and its CSRF token.
CSRF_TOKEN=""
json_post() {
  curl -sS --max-time 30 -b "$DIR/cookies" -H "X-CSRF-Token: $CSRF_TOKEN" -H 'Content-Type: application/json' \
    -X POST --data-binary "$2" "$1"
}
installer_login() {
  local answer
  answer="$(curl -sS --max-time 30 -c "$DIR/cookies" -H 'Content-Type: application/json' -X POST \
    --data-binary @"$DIR/login.json" "$GATEWAY/api/auth/login")" || return 1
  CSRF_TOKEN="$(printf '%s' "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["csrfToken"])')"
}

# Per-run secrets: the key the core signs with and the simulators' password.
CORE_KEY="$(random_hex 24)"
SIM_USER=admin
SIM_PASSWORD="$(random_hex 8)"
SERVER_FACES=4  # the face server's own library

# Broker and gateway ports (the simulators pick their own). A port taken between picking
# and binding is given up for a fresh one.
for attempt in 1 2 3 4 5; do
  read -r MQTT_PORT < <(free_ports 1)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$MQTT_PORT" >"$DIR/mosquitto.conf"
  start mosquitto "$DIR/mosquitto.log" "$MOSQUITTO" -c "$DIR/mosquitto.conf"
  serving 20 mosquitto "$MQTT_PORT" "$DIR/mosquitto.log" && break
  give_up mosquitto
  [ "$attempt" = 5 ] && fail_with mosquitto "$DIR/mosquitto.log" "no free port for the broker after 5 tries"
done

# Terminals and face server: each devsim picks free ports and prints them once listening.
start shenxing "$DIR/shenxing.log" "$DEVSIM" --protocol shenxing --port 0 \
  --username "$SIM_USER" --password "$SIM_PASSWORD"
start minmoe "$DIR/minmoe.log" "$DEVSIM" --protocol minmoe --port 0 \
  --username "$SIM_USER" --password "$SIM_PASSWORD"
start face-server "$DIR/face-server.log" "$DEVSIM" --protocol b3r --port 0 --persons "$SERVER_FACES" \
  --username "$SIM_USER" --password "$SIM_PASSWORD"
wait_until 20 shenxing "$DIR/shenxing.log" devsim_ready "$DIR/shenxing.log" 1
wait_until 20 minmoe "$DIR/minmoe.log" devsim_ready "$DIR/minmoe.log" 1
wait_until 20 face-server "$DIR/face-server.log" devsim_ready "$DIR/face-server.log" 1
TERMINAL_PORTS=("$(devsim_ports "$DIR/shenxing.log")" "$(devsim_ports "$DIR/minmoe.log")")
SERVER_PORT="$(devsim_ports "$DIR/face-server.log")"

# The core: the site's devices, its face server and a few people allowed on both terminals.
cat >"$DIR/core-data.json" <<EOF
{
  "pairingCode": "$PAIRING_CODE",
  "devices": [
    {"id": "terminal-1", "name": "Main entrance", "model": "SHENXING", "ipAddress": "127.0.0.1",
     "port": ${TERMINAL_PORTS[0]}, "protocol": "http", "username": "$SIM_USER", "password": "$SIM_PASSWORD"},
    {"id": "terminal-2", "name": "Staff door", "model": "MINMOE", "ipAddress": "127.0.0.1",
     "port": ${TERMINAL_PORTS[1]}, "protocol": "http", "username": "$SIM_USER", "password": "$SIM_PASSWORD"}
  ],
  "servers": [
    {"id": "face-server-1", "name": "Lobby face server", "model": "B3R", "ipAddress": "127.0.0.1",
     "port": $SERVER_PORT, "protocol": "http", "username": "$SIM_USER", "password": "$SIM_PASSWORD"}
  ],
  "people": [
    {"id": "person-1", "fullName": "Ann Lee", "firstName": "Ann", "lastName": "Lee", "personCode": "E001",
     "status": "ACTIVE", "accessibleDeviceIds": ["terminal-1", "terminal-2"]},
    {"id": "person-2", "fullName": "Bo Chan", "firstName": "Bo", "lastName": "Chan", "personCode": "E002",
     "status": "ACTIVE", "accessibleDeviceIds": ["terminal-1", "terminal-2"]},
    {"id": "person-3", "fullName": "Cai Wen", "firstName": "Cai", "lastName": "Wen", "personCode": "E003",
     "status": "ACTIVE", "accessibleDeviceIds": ["terminal-1", "terminal-2"]}
  ]
}
EOF
start core "$DIR/core.log" env CORE_API_SECRET_KEY="$CORE_KEY" "$DEVSIM" --protocol core --port 0 --data "$DIR/core-data.json"
wait_until 20 core "$DIR/core.log" devsim_ready "$DIR/core.log" 1
CORE_URL="http://127.0.0.1:$(devsim_ports "$DIR/core.log")"

# The gateway, in its own directory with its .env; the environment is cleared so nothing
# of the caller's reaches it.
mkdir "$DIR/gateway"
cp "$GATEWAY_BIN" "$DIR/gateway/norvane-gateway"
# The installer's password for this run: the gateway reads it at start, the demo logs in with it.
( umask 077; random_hex 12 >"$DIR/admin-password"
  python3 -c 'import json,sys; print(json.dumps({"password": open(sys.argv[1]).read().strip()}))' \
    "$DIR/admin-password" >"$DIR/login.json" )
for attempt in 1 2 3 4 5; do
read -r API_PORT < <(free_ports 1)
GATEWAY="http://127.0.0.1:$API_PORT"
cat >"$DIR/gateway/.env" <<EOF
API_SERVICE_PORT=$API_PORT
GATEWAY_COMMUNICATION_MODE=MQTT
MQTT_BROKER_ADDRESS=127.0.0.1
MQTT_BROKER_PORT=$MQTT_PORT
MQTT_CLIENT_ID=norvane-demo-$(random_hex 4)
CORE_API_BASE_URL=$CORE_URL
CORE_API_SECRET_KEY=$CORE_KEY
CHECK_FACE_DEVICE_HOST_ADDRESS=127.0.0.1:${TERMINAL_PORTS[0]}
CHECK_FACE_DEVICE_USERNAME=$SIM_USER
CHECK_FACE_DEVICE_PASSWORD=$SIM_PASSWORD
ADMIN_PASSWORD_FILE=$DIR/admin-password
EOF
chmod 600 "$DIR/gateway/.env"
start gateway "$DIR/gateway.log" env -i -C "$DIR/gateway" PATH="$PATH" LANG=C.UTF-8 "$DIR/gateway/norvane-gateway"
serving 30 gateway "$API_PORT" "$DIR/gateway.log" && break
give_up gateway
[ "$attempt" = 5 ] && fail_with gateway "$DIR/gateway.log" "no free port for the gateway after 5 tries"
done
gateway_mqtt_connected() { curl -sf --max-time 5 "$GATEWAY/api/health" | grep -q '"mqtt":{"status":"connected"'; }
wait_until 30 gateway "$DIR/gateway.log" gateway_mqtt_connected
installer_login || fail_with gateway "$DIR/gateway.log" "installer login failed"

# The address the terminals and the face server push events to.
answer="$(json_post "$GATEWAY/api/config/" '{"action":"ip","ipAddress":"127.0.0.1"}')" ||
  fail_with gateway "$DIR/gateway.log" "address request failed"
case "$answer" in *'"error":false'*) ;; *) fail_with gateway "$DIR/gateway.log" "address refused: $answer" ;; esac

# Pairing through the gateway's own API; the gateway then pulls the core's devices and
# servers by itself.
answer="$(json_post "$GATEWAY/api/gateway/activate" "{\"pairingCode\":\"$PAIRING_CODE\",\"gatewayName\":\"Demo Gateway\"}")" ||
  fail_with gateway "$DIR/gateway.log" "pairing request failed"
case "$answer" in *'"error":false'*) ;; *) fail_with gateway "$DIR/gateway.log" "pairing refused: $answer" ;; esac
devices_pulled() { curl -sf --max-time 5 -b "$DIR/cookies" "$GATEWAY/api/health" | grep -q '"totalCount":2'; }
wait_until 30 gateway "$DIR/gateway.log" devices_pulled

# The people to the terminals; done when the gateway has recorded all three as sent to both.
json_post "$GATEWAY/api/sync/people" '{}' >/dev/null || fail_with gateway "$DIR/gateway.log" "people sync request failed"
people_sent() { [ "$(grep -c '"person-' "$DIR/gateway/sync_state.json")" = 6 ]; }  # 3 on each terminal
wait_until 60 gateway "$DIR/gateway.log" people_sent

# A MinMoe access reaching the core: the terminal pushes a face pass of the first person
# (with its picture) once its event host is registered; the core's broker shows the record.
MINMOE_SIM="http://127.0.0.1:${TERMINAL_PORTS[1]}"
mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t core/event/access-scan -C 1 -W 30 >"$DIR/access-scan.json" 2>/dev/null &
SUB_PID=$!
sleep 0.3
minmoe_pushed() { json_post "$MINMOE_SIM/sim/push" '{"kind":"multipart","employeeNo":"person1","name":"Ann Lee"}' | grep -q '"statuses":\[200\]'; }
wait_until 30 minmoe "$DIR/minmoe.log" minmoe_pushed
wait "$SUB_PID" || fail_with gateway "$DIR/gateway.log" "the MinMoe event did not reach the core"
ACCESS_SCAN="$(cat "$DIR/access-scan.json")"

if [ -n "${NORVANE_DEMO_INFO:-}" ]; then
  (
    umask 077
    cat >"$NORVANE_DEMO_INFO.tmp" <<EOF
PAGE_URL=$GATEWAY/config
GATEWAY_URL=$GATEWAY
CORE_URL=$CORE_URL
PAIRING_CODE=$PAIRING_CODE
SHENXING_PORT=${TERMINAL_PORTS[0]}
MINMOE_PORT=${TERMINAL_PORTS[1]}
SERVER_PORT=$SERVER_PORT
SERVER_FACES=$SERVER_FACES
SIM_USER=$SIM_USER
SIM_PASSWORD=$SIM_PASSWORD
ADMIN_PASSWORD_FILE=$DIR/admin-password
EOF
    mv "$NORVANE_DEMO_INFO.tmp" "$NORVANE_DEMO_INFO"
  )
fi

cat <<EOF
Norvane Gateway demo (everything on 127.0.0.1; files in $DIR)
  broker       mosquitto on port $MQTT_PORT
  core         $CORE_URL (simulated; pairing code $PAIRING_CODE)
  terminals    ShenXing simulator on port ${TERMINAL_PORTS[0]}, MinMoe simulator on port ${TERMINAL_PORTS[1]}
  face server  B3R simulator on port $SERVER_PORT, $SERVER_FACES faces in its library
  gateway      paired, 2 terminals, 1 face server, 3 people sent to the terminals
  MinMoe push  a face pass of Ann Lee reached the core on core/event/access-scan:
               $ACCESS_SCAN

Open the management page: $GATEWAY/config
  (installer password: in $DIR/admin-password)
Press Ctrl-C to stop everything.
EOF

# Runs until a signal arrives or one of the components ends. A trapped signal ends a plain
# `wait` at once (bash may hold it back during `wait -n`).
while :; do
  for i in "${!PIDS[@]}"; do
    kill -0 "${PIDS[$i]}" 2>/dev/null || fail_with "${NAMES[$i]}" "$DIR/${NAMES[$i]}.log" "${NAMES[$i]} stopped unexpectedly"
  done
  sleep 1 &
  wait "$!" || true
done
