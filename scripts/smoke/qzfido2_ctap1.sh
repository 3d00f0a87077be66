#!/usr/bin/env bash
# Smoke run of the CTAP1 fuzz target for a few seconds. Long runs:
# scripts/fuzz.sh SECONDS qzfido2_ctap1_fuzz sim_u2f_fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZFIDO2_CTAP1_SMOKE_FUZZ_SECONDS:-8}" qzfido2_ctap1_fuzz
else
  echo "qzfido2 CTAP1 fuzz smoke: clang++ missing, skipped"
fi
