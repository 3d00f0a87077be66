#!/usr/bin/env bash
# Smoke run of the CTAP1 fuzz target for a few seconds. Long runs:
# scripts/fuzz-qzfido2-ctap1.sh SECONDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  scripts/fuzz-qzfido2-ctap1.sh "${QZFIDO2_CTAP1_SMOKE_FUZZ_SECONDS:-8}" build/fuzz-smoke \
    qzfido2_ctap1_fuzz
else
  echo "qzfido2 CTAP1 fuzz smoke: clang++ missing, skipped"
fi
