#!/usr/bin/env bash
# Builds the Debian packages qorvan-backend, libqzfido2-0, libqzfido2-dev and qorvan-sim into
# build/run/packages/ (QZ_RUN_BUILD_DIR names another tree). It builds in the tree of
# scripts/run.sh, with tests and benchmarks off; the log goes to build/run/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QZ_RUN_BUILD_DIR:-build/run}
./scripts/setup.sh >&2
mkdir -p "$dir"
log=$dir/build.log
echo "package.sh: building in $dir (the first build takes about 10 minutes on 2 cores); log in $log" >&2
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
rm -rf "$dir/packages"
if ! { cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TESTS=OFF \
  -DQZ_BENCH=OFF -DQZ_HARDENING=ON && cmake --build "$dir" -j"$(nproc)" &&
  (cd "$dir" && cpack -G DEB -B "$PWD/packages"); } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "package.sh: failed; the whole log is in $log" >&2
  exit 1
fi
ls "$dir"/packages/*.deb
