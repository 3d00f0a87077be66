#!/usr/bin/env bash
# Fuzz smoke (CI): builds every libFuzzer target, replays each committed corpus once
# (fuzz/corpus/<target>/, -runs=0: a known input that fails again fails CI), then a short
# random run of every target (QZ_FUZZ_SMOKE_SECONDS, default 2 s each). The other smoke
# scripts run their own targets a little longer. Long runs: scripts/fuzz-all.sh SECONDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++ >/dev/null; then
  echo "fuzz smoke: clang++ missing, skipped"
  exit 0
fi
export QZ_FUZZ_BUILD=${QZ_FUZZ_BUILD:-build/fuzz-smoke}
start=$SECONDS
scripts/fuzz.sh 0
echo "fuzz smoke: build and replay of every committed corpus in $((SECONDS - start)) s"
start=$SECONDS
scripts/fuzz.sh "${QZ_FUZZ_SMOKE_SECONDS:-2}"
echo "fuzz smoke: random runs in $((SECONDS - start)) s"
