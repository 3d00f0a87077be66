#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, -DQZ_FUZZ=ON) and runs them.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS per target (default 300); 0 replays the committed corpus fuzz/corpus/<target>/
#   once (-runs=0) and does no random search. TARGETs default to every target of the fuzz
#   build (fuzz/CMakeLists.txt), each run with its own options from there (-max_len...).
#   Environment: QZ_FUZZ_BUILD, the build tree (default build/fuzz); QZ_FUZZ_ARGS, libFuzzer
#   options added after the target's own (a later option wins).
# Inputs found grow in <build>/corpus/<target>/ (scripts/fuzz-all.sh merges them into the
# committed corpus); a crashing input is saved as <build>/artifacts/<target>-crash-<sha1>.
# Exits non-zero, after running the other targets, when any target failed: a crash, an
# ASan or UBSan report (both halt), a leak, a time-out, an allocation over the target's
# malloc limit (512 MB unless it says less) or a resident size over 2048 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
shift || true
dir=${QZ_FUZZ_BUILD:-build/fuzz}
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# -O1 with line tables: faster to build than -O2 -g, enough for symbolised reports; asserts on.
CC=clang CXX=clang++ cmake -S . -B "$dir" "${gen[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DQZ_FUZZ=ON -DQZ_BENCH=OFF >/dev/null
list="$dir/fuzz/fuzz_targets.txt"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(awk 'NF {print $1}' "$list")
for t in "${targets[@]}"; do
  grep -q "^$t " "$list" || { echo "fuzz: no target $t (see $list)" >&2; exit 2; }
done
cmake --build "$dir" --target "${targets[@]}" -j"${QZ_FUZZ_JOBS:-2}"
mkdir -p "$dir/artifacts"
# The command-tree targets run each line as "nobody" when started as root: a finding made
# while a line runs is written by that user.
[ "$(id -u)" != 0 ] || chmod 1777 "$dir/artifacts"
# UBSan halts on its first report (the build has -fno-sanitize-recover=undefined too); the
# sanitizer's quarantine is bounded so that long runs stay under the RSS limit.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
failed=()
for t in "${targets[@]}"; do
  read -r -a own < <(grep "^$t " "$list" | cut -d' ' -f2-)
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus" "fuzz/corpus/$t"
  if [ "$secs" = 0 ]; then
    echo "== fuzz: $t, committed corpus replayed"
    run=(-runs=0 "fuzz/corpus/$t")
  else
    echo "== fuzz: $t for ${secs}s"
    run=(-max_total_time="$secs" "$corpus" "fuzz/corpus/$t")
  fi
  set +e
  # shellcheck disable=SC2086
  "$dir/fuzz/$t" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 "${own[@]}" \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" ${QZ_FUZZ_ARGS:-} "${run[@]}" \
    >"$dir/$t.log" 2>&1
  rc=$?
  set -e
  grep -E "^stat::number_of_executed_units|^Done|ERROR|SUMMARY|runtime error" "$dir/$t.log" || true
  if [ $rc -ne 0 ]; then
    tail -40 "$dir/$t.log"
    echo "fuzz: $t failed (exit $rc); log: $dir/$t.log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
