#!/usr/bin/env bash
# Smoke run of the simulated key (well under a minute): 3 card restarts behind a real
# pcscd, and a short run of the APDU round-trip benchmark when it is built.
# Long runs: scripts/sim-pcscd-soak.sh [ROUNDS], build/<dir>/bench/sim_pcscd_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
ci=${QZ_CI_BUILD:-build/ci}
scripts/sim-pcscd-soak.sh 3 "$ci"
if [ -x "$ci/bench/sim_pcscd_bench" ]; then
  "$ci/bench/sim_pcscd_bench" --benchmark_min_time=0.2
else
  echo "sim benchmark not built in $ci, skipped"
fi
