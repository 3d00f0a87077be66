#!/usr/bin/env bash
# Smoke run of the simulated key's PIV application: its libFuzzer target for a few seconds.
# Long runs: scripts/fuzz-sim-piv.sh [SECONDS].
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  scripts/fuzz-sim-piv.sh "${QZ_SIM_PIV_SMOKE_FUZZ_SECONDS:-8}" build/fuzz-sim-piv-smoke 2>&1 | tail -3
else
  echo "sim PIV fuzz smoke: clang++ missing, skipped"
fi
