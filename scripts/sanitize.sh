#!/usr/bin/env bash
# Builds the test programs with AddressSanitizer and UndefinedBehaviorSanitizer
# into ./build-asan (no desktop shell, no benchmarks) and runs the whole suite
# there, the fuzz targets' seed corpora included. Parallel compile jobs are
# one per core and per 1.5 GiB of memory (VELQOR_SANITIZE_JOBS overrides).
#
#   scripts/sanitize.sh [build|test]
#
# Undefined behaviour stops a test with an illegal instruction that ASan
# reports with its stack; VELQOR_UBSAN_MESSAGES=1 builds the checks that print
# the kind of fault instead (about a third slower to compile).
#
# Without an argument it builds, then tests. `build` and `test` do one half
# each, so that scripts/test.sh can build beside the other stages; `test` runs
# only after a `build` that finished (it leaves build-asan/.built).
#
# Under scripts/test.sh the stage gets only what is left of the run's deadline
# (scripts/deadline.sh): the build may use all of it but the time the tests
# need (VELQOR_SANITIZE_TEST_MINUTES, 4 by default: the suite takes under 3
# minutes here); past that it says loudly that the stage did NOT RUN, and what
# was compiled stays cached for the next run. Tests still running at the
# deadline are stopped with the same loud warning, unless one had already
# failed: a failure always fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deadline.sh
phase="${1:-all}"
case "$phase" in build | test | all) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac
test_reserve=$((${VELQOR_SANITIZE_TEST_MINUTES:-4} * 60))
cores=$(nproc)
if [ "$phase" != test ]; then
  rm -f build-asan/.built
  left=$(seconds_left)
  [ "$left" -gt $((test_reserve + 60)) ] || not_run "sanitizer stage" "only ${left} s left before the run's deadline" sanitize.sh
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD/..}"
  # A cold cache would otherwise run the preprocessor once more for every file.
  export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
  # A sanitized compile takes up to about 1.5 GiB: one job per core, as memory
  # allows, leaving VELQOR_SANITIZE_LEAVE_MB to compiles running beside it.
  mem_jobs=$(awk -v leave="${VELQOR_SANITIZE_LEAVE_MB:-0}" \
    '/^MemTotal:/ { n = int(($2 / 1024 - leave) / 1536); print (n > 0 ? n : 1) }' /proc/meminfo)
  jobs="${VELQOR_SANITIZE_JOBS:-$((cores < mem_jobs ? cores : mem_jobs))}"
  # -Og: a sanitized heavy file compiles in about 60% of its -O1 time, and the
  # build has to fit beside the other stages of a cold run.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1" \
    -DVELQOR_SANITIZE=ON -DVELQOR_BUILD_DESKTOP=OFF -DVELQOR_BUILD_BENCH=OFF \
    -DVELQOR_UBSAN_TRAP="$([ "${VELQOR_UBSAN_MESSAGES:-0}" = 1 ] && echo OFF || echo ON)" >/dev/null
  budget=$((left - test_reserve))
  status=0
  timeout "$budget" cmake --build build-asan --target velqor_tests --parallel "$jobs" || status=$?
  if [ "$status" -eq 124 ]; then
    not_run "sanitizer stage" \
      "its build did not finish within the ${budget} s left before the run's deadline (cold compiler cache?)" sanitize.sh
  fi
  [ "$status" -eq 0 ] || exit "$status"
  touch build-asan/.built
  [ "$phase" = all ] || exit 0
fi
[ -e build-asan/.built ] || { echo "sanitizer stage: no finished build in build-asan" >&2; exit 1; }
cd build-asan
# Leaks are not checked: the system libraries behind the keyring and GLib keep
# process-lifetime allocations that would drown real reports.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:handle_sigill=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
log=$(mktemp)
left=$(seconds_left)
status=0
# The front end's component tests run no code of ours that is built here.
timeout "$left" ../scripts/with-session.sh ctest --output-on-failure --parallel "$cores" --timeout 900 \
  -E '^ui_components$' 2>&1 | tee "$log" ||
  status=$?
if [ "$status" -eq 124 ]; then
  if grep -qE '\*\*\*(Failed|Exception|Timeout)|Failed +[0-9.]+ sec' "$log"; then
    echo "sanitizer stage: FAILED (a test failed before the run's deadline stopped the rest)"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  not_run "sanitizer tests (partly)" "the run's deadline came before every test had run; none had failed" sanitize.sh
fi
rm -f "$log"
exit "$status"
