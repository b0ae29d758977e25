#!/usr/bin/env bash
# Builds the studio and saves one screenshot of every screen, at 1280x800 and
# 1600x1000, under build/screens/ (a private X server, temporary folders, the
# fake back end signed in and a simulated AutoCAD plug-in connected). Open
# every picture after a change to a screen.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  scripts/build.sh
fi
cmake --build build --target velqor-studio screens_host
# Inside a private session with a keyring: the run starts as an account kept there.
scripts/with-session.sh ./build/tests/screens/screens_host ./build/velqor-studio tests/screens/screens.js build/screens
