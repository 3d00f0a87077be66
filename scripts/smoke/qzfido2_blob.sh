#!/usr/bin/env bash
# Smoke run of the large-blob fuzz target: a few seconds. Long runs:
# scripts/fuzz.sh SECONDS qzfido2_blob_fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZFIDO2_BLOB_SMOKE_FUZZ_SECONDS:-10}" qzfido2_blob_fuzz
else
  echo "qzfido2 large-blob fuzz smoke: clang++ missing, skipped"
fi
