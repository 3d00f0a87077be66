#!/usr/bin/env bash
# Builds the project's libFuzzer targets (clang, ASan+UBSan, -DQZ_FUZZ=ON) and runs them.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS per target (default 300); TARGET defaults to front_line_fuzzer. The build tree
#   is build/fuzz (QZ_FUZZ_BUILD overrides it); corpora start from fuzz/corpus/<target>/
#   and grow in <build>/corpus/<target>; crash inputs land in <build>/artifacts/.
#   QZ_FUZZ_ARGS adds libFuzzer options after the defaults (a later option wins), e.g.
#   QZ_FUZZ_ARGS="-max_len=8192".
#   The sanitizer's quarantine is bounded (ASAN_OPTIONS quarantine_size_mb=64, unless
#   ASAN_OPTIONS is set) so that long runs do not grow towards the RSS limit of 2048 MB.
# Exits non-zero on any crash, sanitizer report, leak, time-out, a single allocation over
# 512 MB or a resident size over 2048 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(front_line_fuzzer)
dir=${QZ_FUZZ_BUILD:-build/fuzz}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B "$dir" "${gen[@]}" -DQZ_FUZZ=ON -DQZ_BENCH=OFF >/dev/null
cmake --build "$dir" --target "${targets[@]}" -j2
mkdir -p "$dir/artifacts"
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  seeds=(); [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  echo "== fuzz: $t for ${secs}s"
  set +e
  ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64} \
  "$dir/fuzz/$t" -max_total_time="$secs" -max_len=1024 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" ${QZ_FUZZ_ARGS:-} "$corpus" "${seeds[@]}" \
    >"$dir/$t.log" 2>&1
  rc=$?
  set -e
  grep -E "^stat::number_of_executed_units|^Done|ERROR|SUMMARY" "$dir/$t.log" || true
  if [ $rc -ne 0 ]; then
    tail -40 "$dir/$t.log"
    echo "fuzz: $t failed (exit $rc); log: $dir/$t.log" >&2
    exit $rc
  fi
done
