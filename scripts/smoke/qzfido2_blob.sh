#!/usr/bin/env bash
# Smoke run of the large-blob fuzz target: a few seconds. Long runs:
# scripts/fuzz-qzfido2-blob.sh SECONDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  scripts/fuzz-qzfido2-blob.sh "${QZFIDO2_BLOB_SMOKE_FUZZ_SECONDS:-10}" build/fuzz-smoke
else
  echo "qzfido2 large-blob fuzz smoke: clang++ missing, skipped"
fi
