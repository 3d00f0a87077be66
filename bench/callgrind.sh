#!/usr/bin/env bash
# Instruction counts of the qzfido2 / libfido2 comparisons, which unlike wall or CPU time do
# not depend on what else the machine is doing: each comparison runs once per side under
# valgrind's callgrind, instrumenting only that side's operations (on every thread) (QZ_BENCH_SIDE, QZ_BENCH_CASE;
# see bench/rounds.hpp), and prints instructions per operation and their ratio, over every
# thread and over the client's calling thread alone.
# Usage: bench/callgrind.sh [BUILD-DIR] [ITERATIONS]   (defaults: build/ci, 20)
# Prints one line per comparison, and `ratio <case> | ir <ratio>` lines for scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/ci}
n=${2:-20}
command -v valgrind >/dev/null || { echo "callgrind: valgrind missing, skipped"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Instructions per operation of one side of one comparison, all threads and the calling
# thread alone (the client's own work, without the simulated authenticator answering on its
# thread): BINARY CASE SIDE ARGS...  Prints "<all> <calling thread>".
ir_per_op() {
  local bin=$1 case=$2 side=$3; shift 3
  local out="$tmp/cg.out" log="$tmp/cg.log"
  rm -f "$out"*
  QZ_BENCH_SIDE=$side QZ_BENCH_CASE=$case valgrind --tool=callgrind --instr-atstart=no \
    --separate-threads=yes --callgrind-out-file="$out" "$bin" "$@" >"$log" 2>"$tmp/valgrind.err" || {
    echo "callgrind: $bin failed, see below" >&2; tail -5 "$tmp/valgrind.err" >&2; return 1; }
  local ops total main
  ops=$(sed -n 's/^callgrind case=.* ops=\([0-9]*\)$/\1/p' "$log" | head -1)
  total=$(cat "$out"-* | sed -n 's/^totals: *\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s }')
  main=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out"-01 | head -1)
  [ -n "$ops" ] && [ -n "$total" ] && [ -n "$main" ] || { echo "callgrind: no count for $case" >&2; return 1; }
  echo $((total / ops)) $((main / ops))
}

# One comparison: BINARY CASE ARGS...
compare() {
  local bin=$1 case=$2; shift 2
  [ -x "$bin" ] || { echo "callgrind: $bin not built, skipped"; return 0; }
  local ours theirs
  ours=$(ir_per_op "$bin" "$case" ours "$@")
  theirs=$(ir_per_op "$bin" "$case" theirs "$@")
  awk -v c="$case" -v a="${ours% *}" -v b="${theirs% *}" -v ha="${ours#* }" -v hb="${theirs#* }" 'BEGIN {
    printf "%-72s qzfido2 %11d  libfido2 %11d  Ir/op  ratio %.3f  client thread alone %.3f\n", c, a, b, a / b, ha / hb
    printf "ratio %s | ir %.3f client %.3f\n", c, a / b, ha / hb }'
}

b=$dir/bench
compare "$b/fido_vs_libfido2_bench" "getInfo + PIN token + getAssertion" "$n" 1
compare "$b/fido_vs_libfido2_bench" \
  "credential enumeration, 50 credentials, a token per call on both sides" "$n" 1
compare "$b/blob_vs_libfido2_bench" "4 KB large-blob put + get (PIN token included)" "$n" 1
compare "$b/qzfido2_ctap1_bench" "U2F register + authenticate" "$n" 1
for fmt in "packed x5c" tpm fido-u2f; do
  compare "$b/qzfido2_attestation_bench" "attestation $fmt, all different" "$n" 1
done

# Last, no peer: the back end's own instructions per `piv` command (every card exchange left
# out) beside the whole command's (the simulated card's signing included).
for case in "piv generate-csr P-256" "piv generate-certificate P-256"; do
  [ -x "$b/piv_bench" ] || { echo "callgrind: $b/piv_bench not built, skipped"; break; }
  host=$(ir_per_op "$b/piv_bench" "$case" host "$n")
  whole=$(ir_per_op "$b/piv_bench" "$case" whole "$n")
  printf "%-72s host %12d  whole %12d  Ir/op\n" "$case" "${host% *}" "${whole% *}"
done

# qr scan against xwd -root | zbarimg: the benchmark starts its Xvfb and runs callgrind itself
# (the back end with its capture children, and every process of the pipeline).
if [ -x "$b/qr_scan_bench" ]; then "$b/qr_scan_bench" --callgrind "$dir/src/qorvan-backend"; fi
