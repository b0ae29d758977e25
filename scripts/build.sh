#!/usr/bin/env bash
# Configures ./build and builds everything into it, or only the targets named:
#   scripts/build.sh [--target T ...] [-DOPTION=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD/..}"
# A cold cache would otherwise run the preprocessor once more for every file.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
configure=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) targets+=(--target "$2"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done
# The core compiles on every core and one job more goes to the rest (the front
# end, test code), which would otherwise start only after the core's last file.
cores=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQOR_CORE_JOBS="$cores" "${configure[@]}" >/dev/null
cmake --build build "${targets[@]}" --parallel "$((cores + 1))"
