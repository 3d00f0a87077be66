#!/usr/bin/env bash
# Smoke run of qr scan (about 20 s): the otpauth/Base32 fuzzer for 10 s and the scan
# benchmark on a private Xvfb (5 rounds each, with the back end's peak RSS).
# Long runs: scripts/fuzz.sh 300 qr_otpauth_fuzz; build/ci/bench/qr_scan_bench BACKEND.
set -euo pipefail
cd "$(dirname "$0")/../.."
ci=${QZ_CI_BUILD:-build/ci}
if command -v clang++ >/dev/null; then
  QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke} scripts/fuzz.sh "${QZ_QR_SMOKE_FUZZ_SECONDS:-10}" qr_otpauth_fuzz
else
  echo "qr fuzz smoke: clang++ missing, skipped"
fi
if [ -x "$ci/bench/qr_scan_bench" ]; then
  "$ci/bench/qr_scan_bench" "$ci/src/qorvan-backend" 5
else
  echo "qr scan benchmark not built in $ci, skipped"
fi
