#!/usr/bin/env bash
# Smoke run of the simulated key's PIV application: its libFuzzer target for a few seconds.
# Long runs: scripts/fuzz.sh SECONDS sim_piv_fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZ_SIM_PIV_SMOKE_FUZZ_SECONDS:-8}" sim_piv_fuzz
else
  echo "sim PIV fuzz smoke: clang++ missing, skipped"
fi
