#!/usr/bin/env bash
# Smoke run of the simulated key's FIDO side (a few seconds): a short benchmark of qzfido2
# against libfido2 on the in-process simulated authenticator.
# Long runs: scripts/fuzz.sh SECONDS sim_fido_fuzz and build/<dir>/bench/fido_vs_libfido2_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
ci=${QZ_CI_BUILD:-build/ci}
if [ -x "$ci/bench/fido_vs_libfido2_bench" ]; then
  "$ci/bench/fido_vs_libfido2_bench" 50 2
else
  echo "fido_vs_libfido2_bench not built in $ci, skipped"
fi
# The instruction counts of every qzfido2 / libfido2 comparison, a few operations each.
bench/callgrind.sh "$ci" 3
