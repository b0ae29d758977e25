#!/bin/sh
# Installs the locked SDK into a folder of the build (never into the source
# tree) when it is missing or the lock changed, then runs the end-to-end client
# against a copy of the studio that stands alone in a folder: the stdio mode
# needs no desktop module beside the executable.
set -e
npm="$1" host="$2" node="$3" studio="$4" work="$5"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/@modelcontextprotocol/sdk" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && "$npm" ci --no-audit --no-fund --silent)
fi
# The client resolves the SDK from its own folder.
cp "$here/client.mjs" "$work/client.mjs"
alone=$(mktemp -d)
trap 'rm -rf "$alone"' EXIT
ln "$studio" "$alone/velqor-studio" 2>/dev/null || cp "$studio" "$alone/velqor-studio"
cd "$work"
"$host" "$node" "$work/client.mjs" "$alone/velqor-studio"
