#!/usr/bin/env bash
# ThreadSanitizer run of the tests where threads meet: the front end (loop, output capture),
# the cross-process lock and the key commands with the monitor thread. Builds only those test
# programs
# in build/tsan (-DQZ_TSAN=ON) and runs each once; any report fails the run.
# Usage: scripts/smoke/tsan.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-${QZ_TSAN_BUILD:-build/tsan}}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TSAN=ON -DQZ_BENCH=OFF >/dev/null
cmake --build "$dir" -j2 --target front_tests platform_tests keys_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in tests/qorvan/front/front_tests tests/utils/platform/platform_tests \
         tests/qorvan/keys/keys_tests; do
  echo "== tsan: $t"
  "$dir/$t" --gtest_brief=1
done
