#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then every fuzz
# target for a bounded time (VELQOR_FUZZ_SECONDS=0 skips them) and the whole
# suite again under ASan and UBSan (VELQOR_SANITIZE_STAGE=0 skips it).
#
# The whole run has one deadline, VELQOR_CI_MINUTES (27 by default) from the
# start of this script, so that CI ends within 30 minutes even on a small
# machine whose compiler cache is cold. The build and the first test run always
# run to their end; the two later stages get only what is left before the
# deadline and, when that is too little, say loudly that they did NOT RUN and
# leave the run green. A failure they do find (a fuzz crash, a sanitizer
# report, a failing test) always fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export VELQOR_CI_DEADLINE="${VELQOR_CI_DEADLINE:-$(($(date +%s) + ${VELQOR_CI_MINUTES:-27} * 60))}"
started=$(date +%s)
stage() { echo "== $1 ($(date -u +%H:%M:%S), $(($(date +%s) - started)) s in)"; }
scripts/deps.sh
stage build
scripts/build.sh
stage tests
(cd build && ../scripts/with-session.sh ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
# The optional stages' warnings are repeated at the end, where they are seen.
warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
if [ "${VELQOR_FUZZ_SECONDS:-30}" != 0 ]; then
  stage fuzzing
  scripts/fuzz.sh 2>&1 | tee -a "$warnings"
fi
if [ "${VELQOR_SANITIZE_STAGE:-1}" != 0 ]; then
  stage "sanitizer build and tests"
  scripts/sanitize.sh 2>&1 | tee -a "$warnings"
fi
stage done
grep '^WARNING' "$warnings" || true
