#!/bin/sh
# Installs the locked SDK when missing, then runs the end-to-end client
# against a copy of the studio that stands alone in a folder: the stdio mode
# needs no desktop module beside the executable.
set -e
npm="$1" host="$2" node="$3" studio="$4"
cd "$(dirname "$0")"
if [ ! -d node_modules/@modelcontextprotocol/sdk ]; then
  "$npm" ci --no-audit --no-fund --silent
fi
alone=$(mktemp -d)
trap 'rm -rf "$alone"' EXIT
ln "$studio" "$alone/velqor-studio" 2>/dev/null || cp "$studio" "$alone/velqor-studio"
"$host" "$node" "$(pwd)/client.mjs" "$alone/velqor-studio"
