#!/usr/bin/env bash
# Installs the npm packages the tests use (the SigV4-checking S3 server) into a prefix
# folder, by default <repo>/build/npm. Idempotent: does nothing when already present.
set -euo pipefail

PREFIX="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/npm}"
S3RVER_VERSION="${S3RVER_VERSION:-5}"

if [ -f "$PREFIX/node_modules/@20minutes/s3rver/lib/cli.js" ]; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "npm not found; run scripts/install-deps.sh" >&2; exit 1; }
mkdir -p "$PREFIX"
# A lock directory keeps parallel test runs from installing over each other.
LOCK="$PREFIX/.install.lock"
for _ in $(seq 1 600); do
  if mkdir "$LOCK" 2>/dev/null; then break; fi
  [ -f "$PREFIX/node_modules/@20minutes/s3rver/lib/cli.js" ] && exit 0
  sleep 0.5
done
trap 'rmdir "$LOCK" 2>/dev/null || true' EXIT
[ -f "$PREFIX/package.json" ] || echo '{"name":"norvane-test-tools","private":true}' >"$PREFIX/package.json"
npm install --prefix "$PREFIX" --no-audit --no-fund --loglevel=error "@20minutes/s3rver@${S3RVER_VERSION}"
