#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the same time each.
# Usage: scripts/fuzz-all.sh SECONDS [BUILD_DIR]
#   The targets are those the fuzz build defines (fuzz/CMakeLists.txt and fuzz/*.cmake,
#   listed by the build in BUILD_DIR/fuzz/fuzz_targets.txt), so a new target is run without
#   touching this script. BUILD_DIR defaults to build/fuzz. Each target runs through
#   scripts/fuzz.sh (corpora, artifacts, limits); a summary of executions per target is
#   printed at the end. Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:?usage: scripts/fuzz-all.sh SECONDS [BUILD_DIR]}
dir=${2:-${QZ_FUZZ_BUILD:-build/fuzz}}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B "$dir" "${gen[@]}" -DQZ_FUZZ=ON -DQZ_BENCH=OFF >/dev/null
mapfile -t targets < <(grep -v '^$' "$dir/fuzz/fuzz_targets.txt")
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-all: no targets in $dir/fuzz/fuzz_targets.txt" >&2; exit 1; }
failed=()
for t in "${targets[@]}"; do
  QZ_FUZZ_BUILD="$dir" scripts/fuzz.sh "$secs" "$t" || failed+=("$t")
done
echo "== fuzz-all: executions per target (${secs}s each)"
for t in "${targets[@]}"; do
  execs=$(grep -E '^stat::number_of_executed_units' "$dir/$t.log" 2>/dev/null | awk '{print $2}')
  printf '%-28s %s\n' "$t" "${execs:-(no stats)}"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz-all: failed: ${failed[*]}" >&2
  exit 1
fi
