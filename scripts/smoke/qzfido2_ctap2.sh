#!/usr/bin/env bash
# Smoke run of the CTAP2 layer's fuzz targets (authenticator data, getInfo): a few seconds
# each. Long runs: scripts/fuzz.sh SECONDS TARGET...
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZFIDO2_CTAP2_SMOKE_FUZZ_SECONDS:-5}" \
    qzfido2_authdata_fuzz qzfido2_info_fuzz qzfido2_credman_bio_fuzz
else
  echo "qzfido2 CTAP2 fuzz smoke: clang++ missing, skipped"
fi
