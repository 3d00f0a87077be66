#!/usr/bin/env bash
# Smoke run of the front end (about a minute): the command-line fuzzer for 20 s, a soak of
# 5,000 lines into one process, and the whole-process benchmark over 2,000 lines.
# Long runs: scripts/fuzz.sh, scripts/soak.sh, scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
ci=${QZ_CI_BUILD:-build/ci}
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZ_FRONT_SMOKE_FUZZ_SECONDS:-20}" front_line_fuzzer
else
  echo "front fuzz smoke: clang++ missing, skipped"
fi
"$ci/tests/qorvan/front/front_soak" "$ci/src/qorvan-backend" 5000 7 -- --simulate
if [ -x "$ci/bench/front_process_bench" ]; then
  "$ci/bench/front_process_bench" "$ci/src/qorvan-backend" 2000
else
  echo "front process benchmark not built in $ci, skipped"
fi
