#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the whole suite
# again under ASan and UBSan (VELQOR_SANITIZE_STAGE=0 skips it) and every fuzz
# target for a bounded time (VELQOR_FUZZ_SECONDS=0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
stage() { echo "== $1 ($(date -u +%H:%M:%S))"; }
stage build
scripts/build.sh
stage tests
(cd build && ../scripts/with-session.sh ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
if [ "${VELQOR_SANITIZE_STAGE:-1}" != 0 ]; then
  stage "sanitizer build and tests"
  scripts/sanitize.sh
fi
if [ "${VELQOR_FUZZ_SECONDS:-30}" != 0 ]; then
  stage fuzzing
  scripts/fuzz.sh
fi
stage done
