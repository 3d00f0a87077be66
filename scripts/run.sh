#!/usr/bin/env bash
# README command (a): installs what is missing, builds what running needs (the back end with
# its in-process simulated key, and the seed library; no tests, no benchmarks) in its own
# build tree, build/run, and starts the back end. Type command lines ("device list",
# "otp list", "-h"), "exit" to leave.
#
#   scripts/run.sh                 # on the simulated key, state in ~/.cache/qorvan/simkey.json
#   scripts/run.sh OPTIONS...      # the back end's start-up options (none of them: real keys)
#
# The build's log goes to build/run/build.log; only its last lines are shown when it fails.
# QZ_RUN_BUILD_DIR names another build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QZ_RUN_BUILD_DIR:-build/run}
./scripts/setup.sh >&2
mkdir -p "$dir"
log=$dir/build.log
if [ ! -x "$dir/src/qorvan-backend" ]; then
  echo "run.sh: first build of the back end in $dir: about 5 minutes on 2 cores (later runs" \
    "rebuild only what changed); log in $log" >&2
fi
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if ! { cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TESTS=OFF \
  -DQZ_BENCH=OFF -DQZ_HARDENING=ON && cmake --build "$dir" --target qorvan-backend -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "run.sh: the build failed; the whole log is in $log" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  state="${XDG_CACHE_HOME:-$HOME/.cache}/qorvan/simkey.json"
  mkdir -p "$(dirname "$state")"
  set -- --simulate "$state"
fi
exec "$dir/src/qorvan-backend" "$@"
