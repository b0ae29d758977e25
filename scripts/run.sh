#!/usr/bin/env bash
# Installs what is missing, builds the studio (the executable, its desktop
# module and the front end; no tests or benchmarks), and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh --target velqor-studio
exec ./build/velqor-studio "$@"
