#!/usr/bin/env bash
# The CTAP2 layer's libFuzzer targets (authenticator data with the attestation and assertion
# answers that carry it, getInfo answers, credential management and fingerprint enrollment
# answers), built and run by scripts/fuzz.sh.
# Usage: scripts/fuzz-qzfido2-ctap2.sh [SECONDS] [BUILD_DIR]
# SECONDS per target (default 300); BUILD_DIR defaults to build/fuzz. Seeds:
# fuzz/corpus/<target>/. Exits non-zero on any crash, report, leak or allocation over 256 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
QZ_FUZZ_BUILD=${2:-${QZ_FUZZ_BUILD:-build/fuzz}} QZ_FUZZ_ARGS="-max_len=4096 -malloc_limit_mb=256" \
  exec scripts/fuzz.sh "${1:-300}" qzfido2_authdata_fuzz qzfido2_info_fuzz qzfido2_credman_bio_fuzz
