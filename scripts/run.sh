#!/usr/bin/env bash
# README command (a): installs what is missing, builds, and starts the back end on the
# simulated key. Type command lines ("device list", "otp list", "exit").
# Arguments are passed on to the back end (default: --simulate with a state file in ~/.cache).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >&2
./scripts/build.sh build/release >&2
if [ $# -eq 0 ]; then
  state="${XDG_CACHE_HOME:-$HOME/.cache}/qorvan/simkey.json"
  mkdir -p "$(dirname "$state")"
  set -- --simulate "$state"
fi
exec build/release/src/qorvan-backend "$@"
