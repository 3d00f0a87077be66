#!/usr/bin/env bash
# The large-blob libFuzzer target (array and entry decoding, bounded inflation, the fragment
# reader against hostile answers), built and run by scripts/fuzz.sh.
# Usage: scripts/fuzz-qzfido2-blob.sh [SECONDS] [BUILD_DIR]
# SECONDS (default 300); BUILD_DIR defaults to build/fuzz. Seeds: fuzz/corpus/qzfido2_blob_fuzz/.
# The malloc limit (64 MB) makes any allocation sized by a stated entry size a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
QZ_FUZZ_BUILD=${2:-${QZ_FUZZ_BUILD:-build/fuzz}} QZ_FUZZ_ARGS="-max_len=4096 -malloc_limit_mb=64" \
  exec scripts/fuzz.sh "${1:-300}" qzfido2_blob_fuzz
