#!/usr/bin/env bash
# Smoke run of attestation verification: each libFuzzer target for a few seconds (TPM
# structures, SafetyNet token, whole attestation objects), then a short run of the
# verification benchmark against libfido2 when the build tree has it.
# Long runs: scripts/fuzz-qzfido2-attestation.sh SECONDS; scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  scripts/fuzz-qzfido2-attestation.sh "${QZFIDO2_ATTESTATION_SMOKE_FUZZ_SECONDS:-5}" build/fuzz-smoke
else
  echo "qzfido2 attestation fuzz smoke: clang++ missing, skipped"
fi
bench=$(find build/ci -name qzfido2_attestation_bench -type f -perm -u+x 2>/dev/null | head -1 || true)
if [ -n "$bench" ]; then
  "$bench" 50 1
else
  echo "qzfido2 attestation benchmark not built in build/ci, skipped"
fi
