#!/usr/bin/env bash
# Smoke run of the key commands (well under a minute): a short fault and hot-plug soak of
# one back-end process, and a short run of the key-command benchmark.
# Long runs: scripts/keys_soak.sh ROUNDS, build/ci/bench/keys_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
ci=${QZ_CI_BUILD:-build/ci}
scripts/keys_soak.sh "${QZ_KEYS_SMOKE_ROUNDS:-40}" 7 "$ci"
if [ -x "$ci/bench/keys_bench" ]; then
  "$ci/bench/keys_bench" --benchmark_min_time=0.05
else
  echo "keys benchmark not built in $ci, skipped"
fi
