#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd build
../scripts/with-session.sh ctest --output-on-failure --parallel "$(nproc)" --timeout 600
