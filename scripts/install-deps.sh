#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates openssl
  libfmt-dev libspdlog-dev nlohmann-json3-dev libpugixml-dev libssl-dev uuid-dev
  libcurl4-openssl-dev libmosquitto-dev libsqlite3-dev
  librestinio-dev libasio-dev libhttp-parser-dev
  libhowardhinnant-date-dev tzdata libkainjow-mustache-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  mosquitto mosquitto-clients apache2 apache2-utils python3
  chromium  # the page tests drive Debian's browser headless (no browser download)
  nginx wrk  # the HTTP benchmark's reference server and load tool
  nftables  # the keep-alive benchmark drops packets to its silent devices inside its own namespace
  prometheus  # promtool checks the gateway's /metrics text in a test
)
# Node.js (for the S3 test server) may come from another source; take Debian's only when absent.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The mosquitto and apache2 packages start system services; the tests start their own
# instances on free loopback ports, so stop the system ones when running under systemd-less hosts.
service mosquitto stop >/dev/null 2>&1 || true
service apache2 stop >/dev/null 2>&1 || true
service nginx stop >/dev/null 2>&1 || true
service prometheus stop >/dev/null 2>&1 || true
