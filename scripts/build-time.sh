#!/usr/bin/env bash
# Times a cold build of each given commit, one after the other in one run, so
# that two commits are compared on the same machine in the same state:
#
#   scripts/build-time.sh [--jobs N] [--target T] REV [REV ...]
#
# Each commit is exported (git archive) into a temporary folder and built
# there from scratch with the compiler cache off (CCACHE_DISABLE=1), with the
# same generator, build type and job count. For each it prints the wall time,
# the compile steps' job-seconds (from the build log), the mean time per
# translation unit beside the time to compile one empty C++ file with the same
# command line (the fixed cost every file pays: compiler start, flags and any
# precompiled header), the link steps' job-seconds, and the slowest steps.
# The folders are removed at the end unless VELQOR_KEEP_BUILDS=1.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
target=all
revs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) revs+=("$1"); shift ;;
  esac
done
[ ${#revs[@]} -gt 0 ] || { echo "usage: $0 [--jobs N] [--target T] REV [REV ...]" >&2; exit 2; }
for rev in "${revs[@]}"; do
  git rev-parse --verify -q "$rev^{commit}" >/dev/null || { echo "build-time: unknown commit $rev" >&2; exit 2; }
done
root=$(mktemp -d "${TMPDIR:-/tmp}/velqor-build-time.XXXXXX")
[ "${VELQOR_KEEP_BUILDS:-0}" = 1 ] || trap 'rm -rf "$root"' EXIT
export CCACHE_DISABLE=1

# Job-seconds of the steps in a .ninja_log whose output matches a pattern:
# count, sum and mean.
steps() {
  awk -v pat="$2" 'NR > 1 && $4 ~ pat { n++; s += ($2 - $1) / 1000 }
    END { if (n) printf "%d %.1f %.2f\n", n, s, s / n; else print "0 0 0" }' "$1"
}

# Median of five compiles of an empty file with the command line of one core
# translation unit of the build (its flags and any precompiled header).
empty_compile() {
  local build="$1" empty="$1/empty-tu.cpp" cmd t0 t1 times=()
  : >"$empty"
  cmd=$(ninja -C "$build" -t commands CMakeFiles/velqor_core.dir/src/util/text.cpp.o | tail -n 1)
  cmd=$(sed -E -e 's/ -MD//; s/ -M[TF] [^ ]+//g' -e "s# -o [^ ]+# -o $build/empty-tu.o#" \
    -e "s# -c [^ ]+# -c $empty#" <<<"$cmd")
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    (cd "$build" && eval "$cmd")
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | awk '{ printf "%.2f", $1 / 1000 }'
}

printf '%-12s %8s %7s %10s %8s %8s %7s %10s\n' commit wall_s units compile_js mean_tu empty_tu links link_js
results=()
n=0
for rev in "${revs[@]}"; do
  n=$((n + 1))
  src="$root/src-$n" build="$root/build-$n"
  mkdir -p "$src"
  git archive "$rev" | tar -x -C "$src"
  start=$(date +%s%N)
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$root/configure-$n.log" 2>&1
  if ! cmake --build "$build" --target "$target" --parallel "$jobs" >"$root/build-$n.log" 2>&1; then
    tail -n 40 "$root/build-$n.log"
    echo "build-time: the build of $rev failed" >&2
    exit 1
  fi
  end=$(date +%s%N)
  wall=$(((end - start) / 1000000000))
  read -r units compile_js mean_tu < <(steps "$build/.ninja_log" '\.(cpp|cc|cxx|c)\.o$')
  read -r links link_js _ < <(steps "$build/.ninja_log" '(^|/)[^./]+$|\.so$|\.a$')
  empty=$(empty_compile "$build")
  printf '%-12s %8.0f %7d %10.0f %8.2f %8.2f %7d %10.0f\n' "$(git rev-parse --short "$rev")" "$wall" \
    "$units" "$compile_js" "$mean_tu" "$empty" "$links" "$link_js"
  results+=("$build")
done
for i in "${!results[@]}"; do
  echo
  echo "slowest steps of ${revs[$i]} (seconds, output):"
  awk 'NR > 1 { printf "%8.1f %s\n", ($2 - $1) / 1000, $4 }' "${results[$i]}/.ninja_log" | sort -rn | sed -n 1,12p
done
