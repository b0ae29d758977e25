#!/bin/sh
# Installs the locked SDK when missing, then runs the end-to-end client.
set -e
npm="$1" host="$2" node="$3" studio="$4"
cd "$(dirname "$0")"
if [ ! -d node_modules/@modelcontextprotocol/sdk ]; then
  "$npm" ci --no-audit --no-fund --silent
fi
exec "$host" "$node" "$(pwd)/client.mjs" "$studio"
