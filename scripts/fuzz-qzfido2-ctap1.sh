#!/usr/bin/env bash
# The CTAP1 libFuzzer target (register and authenticate answers: RegistrationData and
# SignatureData parsing, text forms, signature checks, and Ctap1 requests answered with the
# input), built and run by scripts/fuzz.sh.
# Usage: scripts/fuzz-qzfido2-ctap1.sh [SECONDS] [BUILD_DIR]
# SECONDS (default 300); BUILD_DIR defaults to build/fuzz. Seeds: fuzz/corpus/qzfido2_ctap1_fuzz/.
# Exits non-zero on any crash, report, leak or allocation over 256 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
QZ_FUZZ_BUILD=${2:-${QZ_FUZZ_BUILD:-build/fuzz}} QZ_FUZZ_ARGS="-max_len=2048 -malloc_limit_mb=256" \
  exec scripts/fuzz.sh "${1:-300}" qzfido2_ctap1_fuzz
