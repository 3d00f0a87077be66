#!/usr/bin/env bash
# Every benchmark that compares this project's work with a peer's, in one run, ending with one
# table of every ratio (ours / theirs; at most 1.0 is the goal):
#   - qzfido2 against libfido2 on the same simulated authenticator (FIDO operations,
#     credential enumeration, large blobs, U2F) and on the same attestation statements: CPU
#     and wall-clock medians with the spread over the rounds, and instruction counts under
#     callgrind (bench/callgrind.sh), which do not depend on the machine's load;
#   - `batch seed` against pskc2csv, `qr scan` against xwd | zbarimg;
# then the front end's own benchmarks (start-up, CPU time per line, peak RSS).
# Usage: scripts/bench.sh [LINES]   Build tree: build/bench (QZ_BENCH_BUILD overrides it).
# QZ_BENCH_CALLGRIND=0 leaves the instruction counts out (they take a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-10000}
dir=${QZ_BENCH_BUILD:-build/bench}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DQZ_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target qorvan-backend qzauthng front_bench front_process_bench \
  fido_vs_libfido2_bench blob_vs_libfido2_bench qzfido2_ctap1_bench qzfido2_attestation_bench \
  seed_import_bench qr_scan_bench piv_bench
b=$dir/bench
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() { echo "== $*"; "$@" | tee -a "$log"; }
run "$b/fido_vs_libfido2_bench" 200 8
run "$b/blob_vs_libfido2_bench" 50 8
run "$b/qzfido2_ctap1_bench" 20 8
run "$b/qzfido2_attestation_bench" 256 8
run "$b/seed_import_bench" "$dir/src/qorvan-backend" 3
run "$b/qr_scan_bench" "$dir/src/qorvan-backend" 15
[ "${QZ_BENCH_CALLGRIND:-1}" = 0 ] || run bench/callgrind.sh "$dir" 20
"$b/front_bench" --benchmark_color=false
"$b/front_process_bench" "$dir/src/qorvan-backend" "$lines"

echo
echo "Every ratio (ours / theirs; cpu and wall: median of the rounds, then lowest and highest"
echo "round where there are rounds; ir: instructions per operation under callgrind):"
sed -n 's/^ratio //p' "$log"
