#!/usr/bin/env bash
# README command (b), and what CI runs: installs what is missing, builds, runs every test
# (unit, transcript and integration suites through CTest), then short smoke runs of the
# fuzzers, the soak and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/check-format.sh
./scripts/build.sh build/ci
ctest --test-dir build/ci --output-on-failure -j2 --timeout 600
for smoke in scripts/smoke/*.sh; do
  [ -e "$smoke" ] || continue
  echo "== smoke: $smoke"
  bash "$smoke"
done
