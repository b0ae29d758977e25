#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then every fuzz
# target for a bounded time (VELQOR_FUZZ_SECONDS=0 skips them) and the whole
# suite again under ASan and UBSan (VELQOR_SANITIZE_STAGE=0 skips it).
#
# The whole run has one deadline, VELQOR_CI_MINUTES (40 by default) from the
# start of this script, set well inside CI's 90 minutes. The build and the
# first test run always run to their end; the two later stages get only what
# is left before the deadline and, when that is too little, say loudly that
# they did NOT RUN and leave the run green. A failure they do find (a fuzz
# crash, a sanitizer report, a failing test) always fails the run. How long
# each stage takes: docs/build-and-ci.md.
set -euo pipefail
cd "$(dirname "$0")/.."
export VELQOR_CI_DEADLINE="${VELQOR_CI_DEADLINE:-$(($(date +%s) + ${VELQOR_CI_MINUTES:-40} * 60))}"
started=$(date +%s)
stage() { echo "== $1 ($(date -u +%H:%M:%S), $(($(date +%s) - started)) s in)"; }
# The optional stages' warnings are repeated at the end, where they are seen.
warnings=$(mktemp)
asan_log=$(mktemp)
deps_log=$(mktemp)
asan_build=
# The sanitizer build is a process group of its own, so that a failing stage
# stops its compilers too.
trap '[ -z "$asan_build" ] || kill -- -"$asan_build" 2>/dev/null || true; rm -f "$warnings" "$asan_log" "$deps_log"' EXIT
scripts/deps.sh build
# The packages only the tests and the fuzzing use come in while the build runs.
scripts/deps.sh >"$deps_log" 2>&1 &
deps=$!
if [ "${VELQOR_SANITIZE_STAGE:-1}" != 0 ]; then
  # The sanitizer build starts now, at the lowest priority: it takes only the
  # cores the build, the tests and the fuzzing leave idle (the build's last
  # links and the front end, the test run's long waits), and it no longer has
  # to fit after them. Its compiles leave memory for the build's. In a
  # session of its own the kernel's autogroup would give it half the machine
  # whatever its nice value, and slow the main build down markedly: its
  # session's group is niced as well.
  stage "sanitizer build (beside the next stages)"
  VELQOR_SANITIZE_LEAVE_MB=$((($(nproc) + 1) * 1280)) setsid bash -c \
    'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 scripts/sanitize.sh build' >"$asan_log" 2>&1 &
  asan_build=$!
fi
stage build
scripts/build.sh
stage "packages for the tests (installed beside the build)"
status=0
wait "$deps" || status=$?
cat "$deps_log"
[ "$status" -eq 0 ] || { echo "installing the test packages: FAILED"; exit "$status"; }
stage tests
# Two more than the cores: a test of a studio's window mostly waits on its
# web process. Such tests run one at a time, and so do the tests that measure
# memory (their CTest resource locks, tests/CMakeLists.txt).
(cd build && ../scripts/with-session.sh ctest --output-on-failure --parallel "$(($(nproc) + 2))" --timeout 600)
# A sanitizer build still running has the machine to itself now, then its
# tests run; the fuzzing comes last and shrinks its time per target to what is
# left (before, it ran beside the build's last steps and took their cores: on a
# cold run the build missed its cut-off by one step).
if [ -n "$asan_build" ]; then
  stage "sanitizer tests (waiting for its build)"
  status=0
  wait "$asan_build" || status=$?
  asan_build=
  tail -n 40 "$asan_log" | tee -a "$warnings"
  [ "$status" -eq 0 ] || { echo "sanitizer build: FAILED"; exit "$status"; }
  if [ -e build-asan/.built ]; then
    stage "sanitizer tests"
    scripts/sanitize.sh test 2>&1 | tee -a "$warnings"
  fi
fi
if [ "${VELQOR_FUZZ_SECONDS:-30}" != 0 ]; then
  stage fuzzing
  scripts/fuzz.sh 2>&1 | tee -a "$warnings"
fi
stage done
grep '^WARNING' "$warnings" || true
