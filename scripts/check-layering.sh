#!/usr/bin/env bash
# Fails when a source file includes a project header from a higher folder. Order, lowest
# first: core, cloud, storage, hardware, services, then commands/ingest/web/scheduler (one
# level), then main. Inside hardware, device/ and server/ are siblings: each may include
# hardware/ itself and below, never the other.
# tools/ and tests/ may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A RANK=([core]=0 [cloud]=1 [storage]=2 [hardware]=3 [services]=4
                [commands]=5 [ingest]=5 [web]=5 [scheduler]=5 [main.cpp]=6)

status=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  from=${rel%%/*}
  from_rank=${RANK[$from]:--1}
  from_sub=""
  if [[ $from == hardware && $rel == hardware/*/* ]]; then
    from_sub=${rel#hardware/}
    from_sub=${from_sub%%/*}
  fi
  while IFS=: read -r line header; do
    to=${header%%/*}
    [[ -v RANK[$to] ]] || continue  # not a project folder
    to_rank=${RANK[$to]}
    bad=""
    if ((to_rank > from_rank)); then
      bad="includes a higher folder"
    elif [[ -n $from_sub && $header == hardware/*/* ]]; then
      to_sub=${header#hardware/}
      to_sub=${to_sub%%/*}
      [[ $to_sub != "$from_sub" ]] && bad="includes a sibling hardware folder"
    fi
    if [[ -n $bad ]]; then
      echo "$file:$line: $bad: \"$header\"" >&2
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):.*"([^"]+)".*/\1:\2/')
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

if ((status)); then
  echo "layering check failed: a file includes a header from a higher folder" >&2
else
  echo "layering check passed"
fi
exit $status
