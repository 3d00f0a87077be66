#!/usr/bin/env bash
# Soak of the command loop: writes random and mutated command lines into ONE back-end
# process (on the simulated key) and checks that it answers every line, never exits
# before "exit", and keeps its resident memory flat (growth after warm-up <= 1 MB).
# Usage: scripts/soak.sh [LINES] [SEED]   (default 100000 lines, seed 1)
# Build tree: build/release (QZ_SOAK_BUILD overrides it).
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-100000}
seed=${2:-1}
dir=${QZ_SOAK_BUILD:-build/release}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target qorvan-backend front_soak -j2
time "$dir/tests/qorvan/front/front_soak" "$dir/src/qorvan-backend" "$lines" "$seed" -- --simulate
