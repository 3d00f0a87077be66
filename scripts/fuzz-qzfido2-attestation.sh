#!/usr/bin/env bash
# Attestation verification's libFuzzer targets (TPM structures, SafetyNet token, whole
# attestation objects), built and run by scripts/fuzz.sh.
# Usage: scripts/fuzz-qzfido2-attestation.sh [SECONDS] [BUILD_DIR]
# SECONDS per target (default 300); BUILD_DIR defaults to build/fuzz. Seeds:
# fuzz/corpus/<target>/. Exits non-zero on any crash or report.
set -euo pipefail
cd "$(dirname "$0")/.."
QZ_FUZZ_BUILD=${2:-${QZ_FUZZ_BUILD:-build/fuzz}} QZ_FUZZ_ARGS="-max_len=8192" \
  exec scripts/fuzz.sh "${1:-300}" qzfido2_tpm_fuzz qzfido2_safetynet_fuzz qzfido2_attestation_fuzz
