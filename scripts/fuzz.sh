#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time each (VELQOR_FUZZ_SECONDS, 30
# by default), side by side on all cores but one (VELQOR_FUZZ_PARALLEL), built
# with clang into ./build-fuzz; skipped without clang. A
# crash fails the run and its input is copied into the target's corpus folder
# (tests/fuzz/corpus/<target>) to be committed with the fix. Under
# scripts/test.sh the build and the runs get only what is left of the run's
# deadline (scripts/deadline.sh): the time per target shrinks to fit, and when
# too little is left the stage says loudly that it did NOT RUN.
#
#   scripts/fuzz.sh [build]
#
# `build` only builds (scripts/test.sh builds beside the sanitizer tests);
# without it the targets are built if need be, then run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deadline.sh
phase="${1:-all}"
case "$phase" in build | all) ;; *) echo "usage: $0 [build]" >&2; exit 2 ;; esac
seconds="${VELQOR_FUZZ_SECONDS:-30}"
min_seconds=5
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD/..}"
# A cold cache would otherwise run the preprocessor once more for every file.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
cores=$(nproc)
jobs="${VELQOR_FUZZ_JOBS:-$cores}"
# -O1, as libFuzzer's own examples build: the heaviest target source compiles in
# about 80% of its -O2 time, and the build has to fit beside the other stages.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELQOR_FUZZ=ON >/dev/null
# The targets tests/fuzz/CMakeLists.txt declares.
mapfile -t targets < build-fuzz/fuzz_targets.txt
# Targets run side by side, one per core but one (each is one single-threaded
# process of a few hundred MiB); the core left over builds the benchmarks
# under scripts/test.sh.
par="${VELQOR_FUZZ_PARALLEL:-$((cores > 1 ? cores - 1 : 1))}"
rounds=$(((${#targets[@]} + par - 1) / par))
# What the runs need at the least, and a minute for the rest.
reserve=$((rounds * (min_seconds + 5) + 60))
left=$(seconds_left)
[ "$left" -gt "$reserve" ] || not_run fuzzing "only ${left} s left before the run's deadline" fuzz.sh
budget=$((left - reserve))
status=0
timeout "$budget" cmake --build build-fuzz --target velqor_fuzz --parallel "$jobs" || status=$?
if [ "$status" -eq 124 ]; then
  not_run fuzzing "its build did not finish within the ${budget} s left before the run's deadline (cold compiler cache?)" fuzz.sh
fi
[ "$status" -eq 0 ] || exit "$status"
[ "$phase" = all ] || exit 0
# Each round's share of what is left, 5 s of start and stop each included.
share=$((($(seconds_left) - 60) / rounds - 5))
[ "$share" -ge "$min_seconds" ] || not_run fuzzing "only ${share} s per target left before the run's deadline" fuzz.sh
if [ "$share" -lt "$seconds" ]; then
  echo "fuzz: ${share} s per target instead of ${seconds} s, to end before the run's deadline"
  seconds=$share
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
# Runs one target; its report goes to $results/<name>.out, a crash's input
# into the target's corpus folder and a mark into $results/<name>.failed.
fuzz_one() {
  local name="$1" corpus="tests/fuzz/corpus/$1/" work crashes
  work=$(mktemp -d)
  crashes=$(mktemp -d)
  {
    echo "fuzz: $name for ${seconds}s"
    if ! (cd build-fuzz && "./tests/fuzz/fuzz_$name" "$work" "../$corpus" \
          -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
          -artifact_prefix="$crashes/" >"$work.log" 2>&1); then
      tail -n 60 "$work.log"
      for f in "$crashes"/*; do
        [ -e "$f" ] || continue
        cp "$f" "$corpus"
        echo "fuzz: $name failed; input kept as $corpus$(basename "$f")"
      done
      touch "$results/$name.failed"
    else
      grep -E '^stat::number_of_executed_units|^Done' "$work.log" | tr '\n' ' '
      echo
    fi
  } >"$results/$name.out" 2>&1
  rm -rf "$work" "$work.log" "$crashes"
}
running=0
for name in "${targets[@]}"; do
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$par" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=0
for name in "${targets[@]}"; do
  cat "$results/$name.out"
  [ ! -e "$results/$name.failed" ] || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED (a target crashed; its input is in its corpus folder)"
fi
exit "$failed"
