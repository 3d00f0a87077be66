#!/usr/bin/env bash
# Smoke run of seed-file import (about 20 s): the PSKC reader's fuzzer for 10 s and one
# round of the import benchmark (10,000-token containers, a 100,000-iteration password).
# Long runs: scripts/fuzz.sh 300 seed_pskc_fuzz;
# build/ci/bench/seed_import_bench BACKEND [RUNS].
set -euo pipefail
cd "$(dirname "$0")/../.."
ci=${QZ_CI_BUILD:-build/ci}
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZ_SEED_SMOKE_FUZZ_SECONDS:-10}" seed_pskc_fuzz
else
  echo "seed fuzz smoke: clang++ missing, skipped"
fi
if [ -x "$ci/bench/seed_import_bench" ]; then
  "$ci/bench/seed_import_bench" "$ci/src/qorvan-backend" 1 1000
else
  echo "seed import benchmark not built in $ci, skipped"
fi
