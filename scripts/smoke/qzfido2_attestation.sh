#!/usr/bin/env bash
# Smoke run of attestation verification: each libFuzzer target for a few seconds (TPM
# structures, SafetyNet token, whole attestation objects), then a short run of the
# verification benchmark against libfido2 when the build tree has it.
# Long runs: scripts/fuzz.sh SECONDS qzfido2_tpm_fuzz qzfido2_safetynet_fuzz
# qzfido2_attestation_fuzz; scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZFIDO2_ATTESTATION_SMOKE_FUZZ_SECONDS:-5}" \
    qzfido2_tpm_fuzz qzfido2_safetynet_fuzz qzfido2_attestation_fuzz
else
  echo "qzfido2 attestation fuzz smoke: clang++ missing, skipped"
fi
bench=$(find build/ci -name qzfido2_attestation_bench -type f -perm -u+x 2>/dev/null | head -1 || true)
if [ -n "$bench" ]; then
  "$bench" 50 1
else
  echo "qzfido2 attestation benchmark not built in build/ci, skipped"
fi
