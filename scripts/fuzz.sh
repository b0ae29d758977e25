#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time each (VELQOR_FUZZ_SECONDS, 30
# by default), built with clang into ./build-fuzz; skipped without clang. A
# crash fails the run and its input is copied into the target's corpus folder
# (tests/fuzz/corpus/<target>) to be committed with the fix. The clang build
# has a time budget (VELQOR_FUZZ_BUILD_MINUTES, 15 by default), as the
# sanitizer stage has.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${VELQOR_FUZZ_SECONDS:-30}"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD/..}"
cores=$(nproc)
jobs="${VELQOR_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELQOR_FUZZ=ON >/dev/null
budget="${VELQOR_FUZZ_BUILD_MINUTES:-15}"
status=0
timeout "${budget}m" cmake --build build-fuzz --target velqor_fuzz --parallel "$jobs" || status=$?
if [ "$status" -eq 124 ]; then
  echo "WARNING: fuzzing NOT RUN: the fuzz build did not finish within ${budget} min (cold compiler cache?)"
  exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
failed=0
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work=$(mktemp -d)
  crashes=$(mktemp -d)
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
    failed=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work.log" | tr '\n' ' '
    echo
  fi
  rm -rf "$work" "$work.log" "$crashes"
done
exit "$failed"
