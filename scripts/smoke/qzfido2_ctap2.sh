#!/usr/bin/env bash
# Smoke run of the CTAP2 layer's fuzz targets (authenticator data, getInfo): a few seconds
# each. Long runs: scripts/fuzz-qzfido2-ctap2.sh SECONDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  scripts/fuzz-qzfido2-ctap2.sh "${QZFIDO2_CTAP2_SMOKE_FUZZ_SECONDS:-5}" build/fuzz-smoke
else
  echo "qzfido2 CTAP2 fuzz smoke: clang++ missing, skipped"
fi
