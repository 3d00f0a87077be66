#!/usr/bin/env bash
# Fuzzes the simulated key's FIDO side (CTAP2 authenticator and CTAPHID function) with
# libFuzzer, ASan and UBSan (target source: fuzz/sim_fido_fuzz.cpp). Usage: scripts/fuzz-sim-fido.sh [SECONDS] [BUILD_DIR]
# SECONDS defaults to 300; BUILD_DIR to build/fuzz-sim-fido, where the corpus grows across
# runs. Exits non-zero on any crash or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
dir=${2:-build/fuzz-sim-fido}
mkdir -p "$dir/corpus"
cxx=clang++
command -v ccache >/dev/null && cxx="ccache clang++"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I. -Isrc/qzfido2/include)
objs=()
for src in fuzz/sim_fido_fuzz.cpp sim/ctap2_*.cpp sim/ctaphid_function.cpp \
           src/qzfido2/cbor.cpp src/qzfido2/utils.cpp; do
  obj="$dir/$(basename "$src" .cpp).o"
  $cxx "${flags[@]}" -c "$src" -o "$obj" &
  objs+=("$obj")
  [ "$(jobs -r | wc -l)" -ge 2 ] && wait -n
done
wait
clang++ "${flags[@]}" "${objs[@]}" -lcrypto -lpthread -o "$dir/sim_fido_fuzz"
"$dir/sim_fido_fuzz" -max_total_time="$secs" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 \
  "$dir/corpus" fuzz/corpus/sim_fido_fuzz
