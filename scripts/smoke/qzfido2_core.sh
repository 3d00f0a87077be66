#!/usr/bin/env bash
# Smoke run of the FIDO2 library core: each libFuzzer target for a few seconds (CBOR decode,
# CTAPHID receive, COSE keys), then a short run of the CBOR benchmark against libcbor when
# the build tree has it. Long runs: scripts/fuzz.sh SECONDS TARGET...
set -euo pipefail
cd "$(dirname "$0")/../.."
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZFIDO2_SMOKE_FUZZ_SECONDS:-5}" \
    qzfido2_cbor_fuzz qzfido2_ctaphid_fuzz qzfido2_cose_fuzz
else
  echo "qzfido2 fuzz smoke: clang++ missing, skipped"
fi
bench=$(find build/ci -name qzfido2_cbor_bench -type f -perm -u+x 2>/dev/null | head -1 || true)
if [ -n "$bench" ]; then
  "$bench" --benchmark_min_time=0.05 --benchmark_color=false | tail -4
else
  echo "qzfido2 CBOR benchmark not built in build/ci, skipped"
fi
