#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the whole suite
# again under ASan and UBSan (VELQOR_SANITIZE_STAGE=0 skips it) and every fuzz
# target for a bounded time (VELQOR_FUZZ_SECONDS=0 skips them); the
# benchmarks are built too, never run.
#
# The whole run has one deadline, VELQOR_CI_MINUTES (30 by default) from the
# start of this script, set well inside CI's 90 minutes. The build and the
# first test run always run to their end; the two later stages get only what
# is left before the deadline and, when that is too little, say loudly that
# they did NOT RUN and leave the run green. A failure they do find (a fuzz
# crash, a sanitizer report, a failing test) always fails the run. How long
# each stage takes: docs/build-and-ci.md.
set -euo pipefail
cd "$(dirname "$0")/.."
export VELQOR_CI_DEADLINE="${VELQOR_CI_DEADLINE:-$(($(date +%s) + ${VELQOR_CI_MINUTES:-30} * 60))}"
started=$(date +%s)
# Free disk beside each stage: the builds take some 5 GB and the tests up to
# half a GB of temporary files; a full disk fails tests far from its cause.
free_disk() { df -h --output=avail "$1" 2>/dev/null | tail -n 1 | tr -d ' '; }
stage() { echo "== $1 ($(date -u +%H:%M:%S), $(($(date +%s) - started)) s in, $(free_disk .) free here, $(free_disk "${TMPDIR:-/tmp}") in temp)"; }
# The optional stages' warnings are repeated at the end, where they are seen.
warnings=$(mktemp)
asan_log=$(mktemp)
deps_log=$(mktemp)
fuzz_log=$(mktemp)
bench_log=$(mktemp)
fuzz_built=$(mktemp -u)
asan_build=
late_build=
# The builds beside the stages are sessions of their own, so that a failing
# stage stops their compilers too: every process of the session, since
# `timeout` puts what it runs in a process group of its own.
end_session() {
  local p stat fields
  for p in /proc/[0-9]*; do
    { read -r stat <"$p/stat"; } 2>/dev/null || continue
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[3]}" != "$1" ] || kill "${p#/proc/}" 2>/dev/null || true
  done
}
trap 'for s in "$asan_build" "$late_build"; do [ -z "$s" ] || end_session "$s"; done
  rm -f "$warnings" "$asan_log" "$deps_log" "$fuzz_log" "$bench_log" "$fuzz_built"' EXIT
# Runs a command beside the stages, as a session of its own at the
# lowest priority: it takes only the cores they leave idle. In a session of
# its own the kernel's autogroup would give it half the machine whatever its
# nice value, and slow the stage in front down markedly: its session's group
# is niced as well. Sets $! as usual.
in_background() {
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' background "$@" &
}
scripts/deps.sh build
# The packages only the tests and the fuzzing use come in while the build runs.
scripts/deps.sh >"$deps_log" 2>&1 &
deps=$!
if [ "${VELQOR_SANITIZE_STAGE:-1}" != 0 ]; then
  # The sanitizer build starts now, at the lowest priority: it takes only the
  # cores the build and the tests leave idle (the build's last links and the
  # front end, the test run's long waits), and it no longer has to fit after
  # them. Its compiles leave memory for the build's.
  stage "sanitizer build (beside the next stages)"
  VELQOR_SANITIZE_LEAVE_MB=$((($(nproc) + 1) * 1280)) in_background scripts/sanitize.sh build >"$asan_log" 2>&1
  asan_build=$!
fi
stage build
# What the tests run; the benchmarks (run by hand, never by CI) are built
# later, beside the fuzzing, so that a fault in them still fails the run.
scripts/build.sh --target velqor_tests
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
# The fuzz targets, then the benchmarks, are built beside what comes next (the
# sanitizer tests, then the fuzzing, which leaves a core free); $fuzz_built
# holds the fuzz build's exit status once it is over.
late_builds() {
  in_background bash -c '
    status=0
    if [ "${VELQOR_FUZZ_SECONDS:-30}" != 0 ]; then scripts/fuzz.sh build >"$2" 2>&1 || status=$?; fi
    echo "$status" >"$1.part" && mv "$1.part" "$1"
    [ "$status" -eq 0 ] || exit "$status"
    scripts/build.sh >"$3" 2>&1' late "$fuzz_built" "$fuzz_log" "$bench_log"
  late_build=$!
}
# A sanitizer build still running has the machine to itself now, then its
# tests run; the fuzzing comes last and shrinks its time per target to what is
# left (before, it ran beside the build's last steps and took their cores: on a
# cold run the build missed its cut-off by one step). Its build waits for the
# sanitizer build, which the sanitizer tests wait for.
if [ -n "$asan_build" ]; then
  stage "sanitizer tests (waiting for its build)"
  status=0
  wait "$asan_build" || status=$?
  asan_build=
  tail -n 40 "$asan_log" | tee -a "$warnings"
  [ "$status" -eq 0 ] || { echo "sanitizer build: FAILED"; exit "$status"; }
  late_builds
  if [ -e build-asan/.built ]; then
    stage "sanitizer tests (the fuzz targets, then the benchmarks, build beside them)"
    scripts/sanitize.sh test 2>&1 | tee -a "$warnings"
  fi
else
  late_builds
fi
if [ "${VELQOR_FUZZ_SECONDS:-30}" != 0 ]; then
  stage "fuzzing (waiting for its build)"
  until [ -e "$fuzz_built" ] || ! kill -0 "$late_build" 2>/dev/null; do sleep 1; done
  tail -n 40 "$fuzz_log" | tee -a "$warnings"
  [ -e "$fuzz_built" ] && [ "$(cat "$fuzz_built")" = 0 ] || { echo "fuzz build: FAILED"; exit 1; }
  stage "fuzzing (the benchmarks build beside it)"
  scripts/fuzz.sh 2>&1 | tee -a "$warnings"
fi
stage "the benchmarks (waiting for their build)"
status=0
wait "$late_build" || status=$?
late_build=
tail -n 40 "$bench_log"
[ "$status" -eq 0 ] || { echo "the benchmarks' build: FAILED"; exit "$status"; }
stage done
grep '^WARNING' "$warnings" || true
