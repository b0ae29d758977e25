#!/bin/sh
# The front end's component tests (vitest): installs the locked packages when
# the build has not, then runs them.
set -e
npm="$1"
cd "$(dirname "$0")/../../../ui"
if [ ! -x node_modules/.bin/vitest ]; then
  "$npm" ci --no-audit --no-fund --loglevel=error
fi
exec "$npm" test --silent
