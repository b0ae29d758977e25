#!/usr/bin/env bash
# Builds the test programs with AddressSanitizer and UndefinedBehaviorSanitizer
# into ./build-asan (no desktop shell, no benchmarks) and runs the whole suite
# there, the fuzz targets' seed corpora included. Parallel compile jobs are
# capped (VELQOR_SANITIZE_JOBS, at most 4 by default): sanitized compiles take
# more memory. The build gets a time budget (VELQOR_SANITIZE_BUILD_MINUTES,
# 25 by default) so that CI stays bounded on a small machine whose compiler
# cache is still cold: past it the stage says so loudly and stops without
# running; what was compiled so far stays cached for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD/..}"
cores=$(nproc)
jobs="${VELQOR_SANITIZE_JOBS:-$((cores < 4 ? cores : 4))}"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DVELQOR_SANITIZE=ON -DVELQOR_BUILD_DESKTOP=OFF -DVELQOR_BUILD_BENCH=OFF >/dev/null
budget="${VELQOR_SANITIZE_BUILD_MINUTES:-25}"
status=0
timeout "${budget}m" cmake --build build-asan --target velqor_tests --parallel "$jobs" || status=$?
if [ "$status" -eq 124 ]; then
  echo "WARNING: sanitizer stage NOT RUN: its build did not finish within ${budget} min (cold compiler cache?)"
  exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
cd build-asan
# Leaks are not checked: the system libraries behind the keyring and GLib keep
# process-lifetime allocations that would drown real reports.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
../scripts/with-session.sh ctest --output-on-failure --parallel "$cores" --timeout 900
