#!/usr/bin/env bash
# A fuzzing round over every target: runs each for SECONDS (scripts/fuzz.sh), merges what
# it found into the committed corpus fuzz/corpus/<target>/ (minimised with -merge=1), and
# prints one table: target, executions, coverage of the committed corpus before and after
# (libFuzzer's edge count "cov", then its feature count "ft"), corpus files and size,
# findings (crash, leak, time-out or out-of-memory inputs saved in <build>/artifacts/).
# Usage: scripts/fuzz-all.sh SECONDS [TARGET...]
#   TARGETs default to every target of the fuzz build; QZ_FUZZ_BUILD as for scripts/fuzz.sh.
#   QZ_FUZZ_NO_MERGE=1 leaves the committed corpus as it is.
# Exits non-zero when any target had a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:?usage: scripts/fuzz-all.sh SECONDS [TARGET...]}
shift
dir=${QZ_FUZZ_BUILD:-build/fuzz}
export QZ_FUZZ_BUILD=$dir
# Builds everything asked for (and checks the names) through an empty replay.
scripts/fuzz.sh 0 "$@" >/dev/null
list="$dir/fuzz/fuzz_targets.txt"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(awk 'NF {print $1}' "$list")
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# coverage TARGET: "cov/ft" of the committed corpus, replayed once.
coverage() {
  local t=$1 own
  read -r -a own < <(grep "^$t " "$list" | cut -d' ' -f2-)
  "$dir/fuzz/$t" "${own[@]}" -runs=0 "fuzz/corpus/$t" 2>&1 |
    awk '/(INITED|DONE) .*cov:/ {for (i = 1; i <= NF; i++) {if ($i == "cov:") c = $(i+1); if ($i == "ft:") f = $(i+1)}}
         END {printf "%s/%s", c ? c : 0, f ? f : 0}'
}

rows=()
bad=0
for t in "${targets[@]}"; do
  read -r -a own < <(grep "^$t " "$list" | cut -d' ' -f2-)
  before=$(coverage "$t")
  found_before=$(find "$dir/artifacts" -name "$t-*" 2>/dev/null | wc -l)
  scripts/fuzz.sh "$secs" "$t" || true
  execs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$dir/$t.log")
  found=$(( $(find "$dir/artifacts" -name "$t-*" 2>/dev/null | wc -l) - found_before ))
  [ "$found" -eq 0 ] || bad=1
  if [ "${QZ_FUZZ_NO_MERGE:-0}" != 1 ]; then
    merged=$(mktemp -d)
    "$dir/fuzz/$t" "${own[@]}" -merge=1 "$merged" "fuzz/corpus/$t" "$dir/corpus/$t" \
      >"$dir/$t.merge.log" 2>&1 || { echo "fuzz-all: merge of $t failed, see $dir/$t.merge.log" >&2; bad=1; }
    if [ -n "$(ls -A "$merged")" ]; then
      rm -rf "fuzz/corpus/$t"
      mv "$merged" "fuzz/corpus/$t"
      chmod 755 "fuzz/corpus/$t"
    else
      rm -rf "$merged"
    fi
  fi
  after=$(coverage "$t")
  files=$(find "fuzz/corpus/$t" -type f | wc -l)
  kb=$(( ($(find "fuzz/corpus/$t" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}') + 1023) / 1024 ))
  rows+=("$(printf '| %-28s | %10s | %-13s | %-13s | %5s | %6s | %s |' \
    "$t" "${execs:-?}" "$before" "$after" "$files" "${kb} KB" "$found")")
done
echo
echo "fuzz-all: ${secs} s per target, build $dir"
echo "| target                       | executions | before cov/ft | after cov/ft  | files |   size | findings |"
echo "|------------------------------|-----------:|---------------|---------------|------:|-------:|---------:|"
printf '%s\n' "${rows[@]}"
echo "committed corpora: $(du -sh --apparent-size fuzz/corpus | cut -f1) in $(find fuzz/corpus -type f | wc -l) files"
exit $bad
