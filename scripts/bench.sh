#!/usr/bin/env bash
# Benchmarks of the front end: in-process costs (Google Benchmark: record notation,
# splitting, running lines) and the whole process (start-up to the first answer, CPU time
# per line and peak RSS over 10,000 lines; targets < 10 ms, < 0.5 ms, < 8 MB).
# Usage: scripts/bench.sh [LINES]   Build tree: build/bench (QZ_BENCH_BUILD overrides it).
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-10000}
dir=${QZ_BENCH_BUILD:-build/bench}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DQZ_BENCH=ON >/dev/null
cmake --build "$dir" --target qorvan-backend front_bench front_process_bench -j2
"$dir/bench/front_bench" --benchmark_color=false
"$dir/bench/front_process_bench" "$dir/src/qorvan-backend" "$lines"
