#!/usr/bin/env bash
# Signs a gateway build for self-update. Writes, beside the release file:
#   <name>.manifest      {"file": <name>, "version": <version>, "sha256": <hex>}
#   <name>.manifest.sig  the Ed25519 signature of the manifest, Base64
# Publish the three files under UPDATE_RELEASE_BASE_URL; gateways check them with the public
# key named by UPDATE_PUBLIC_KEY_FILE.
#
# Usage: tools/sign-release.sh <executable> <version> <private-key.pem> [release-name]
#   release-name defaults to norvane-gateway-linux-amd64; the executable is copied to it
#   when the names differ.
# A key pair, once, kept offline:
#   openssl genpkey -algorithm ed25519 -out release.key
#   openssl pkey -in release.key -pubout -out release.pub   # install as UPDATE_PUBLIC_KEY_FILE (mode 0600)
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
exe=$1 version=$2 key=$3 name=${4:-norvane-gateway-linux-amd64}
case "$name" in */*|"") echo "release name must be a plain file name" >&2; exit 2 ;; esac
case "$version" in *'"'*|*'\'*) echo "version must not contain quotes or backslashes" >&2; exit 2 ;; esac

dir=$(cd "$(dirname "$exe")" && pwd)
target="$dir/$name"
[ "$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")" = "$target" ] || cp -- "$exe" "$target"

sha=$(sha256sum -- "$target" | cut -d' ' -f1)
printf '{"file":"%s","version":"%s","sha256":"%s"}\n' "$name" "$version" "$sha" >"$target.manifest"
sig=$(mktemp)
trap 'rm -f "$sig"' EXIT
openssl pkeyutl -sign -rawin -inkey "$key" -in "$target.manifest" -out "$sig"
base64 -w0 "$sig" >"$target.manifest.sig"
echo "$target"
echo "$target.manifest"
echo "$target.manifest.sig"
