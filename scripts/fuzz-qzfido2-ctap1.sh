#!/usr/bin/env bash
# The CTAP1 libFuzzer targets, built and run by scripts/fuzz.sh: qzfido2_ctap1_fuzz (register
# and authenticate answers: RegistrationData and SignatureData parsing, text forms, signature
# checks, Ctap1 requests answered with the input) and sim_u2f_fuzz (the simulated
# authenticator's U2F requests).
# Usage: scripts/fuzz-qzfido2-ctap1.sh [SECONDS] [BUILD_DIR] [TARGET...]
# SECONDS per target (default 300); BUILD_DIR defaults to build/fuzz; TARGET defaults to both.
# Seeds: fuzz/corpus/<target>/. Exits non-zero on any crash, report, leak or allocation over
# 256 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
dir=${2:-${QZ_FUZZ_BUILD:-build/fuzz}}
shift 2 2>/dev/null || shift $#
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(qzfido2_ctap1_fuzz sim_u2f_fuzz)
QZ_FUZZ_BUILD=$dir QZ_FUZZ_ARGS="-max_len=2048 -malloc_limit_mb=256" \
  exec scripts/fuzz.sh "$secs" "${targets[@]}"
