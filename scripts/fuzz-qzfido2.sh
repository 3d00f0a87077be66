#!/usr/bin/env bash
# Builds the FIDO2 library core's libFuzzer targets (clang, ASan+UBSan) in a build tree of
# their own and runs each for a while. Usage: scripts/fuzz-qzfido2.sh [SECONDS] [BUILD_DIR]
# SECONDS per target (default 300); BUILD_DIR defaults to build/fuzz-qzfido2. The corpora
# stay in BUILD_DIR/corpus and grow across runs. Exits non-zero on any crash or report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-300}
dir=${2:-build/fuzz-qzfido2}
mkdir -p "$dir/project" "$dir/corpus"
# A small project: the core sources of the library plus the fuzz targets.
cat > "$dir/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(qzfido2_fuzz CXX)
set(CMAKE_CXX_STANDARD 20)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER \${CCACHE_PROGRAM})
endif()
add_compile_options(-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
find_package(OpenSSL 3 REQUIRED)
set(_src $root/src/qzfido2)
add_library(qzfido2_core_fuzzlib STATIC \${_src}/cbor.cpp \${_src}/utils.cpp \${_src}/ctap.cpp \${_src}/cose.cpp
  \${_src}/hid.cpp \${_src}/hid/base.cpp \${_src}/hid/linux.cpp)
target_include_directories(qzfido2_core_fuzzlib PUBLIC \${_src}/include)
target_link_libraries(qzfido2_core_fuzzlib PUBLIC OpenSSL::Crypto)
set(QZFIDO2_FUZZ_LIB qzfido2_core_fuzzlib)
include($root/fuzz/qzfido2_core.cmake)
CMAKE
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
CXX=${CXX_FUZZ:-clang++} cmake -S "$dir/project" -B "$dir/out" "${gen[@]}" >/dev/null
cmake --build "$dir/out" -j2 >/dev/null

# Seeds: a few CTAP-shaped values and frames.
seed() { mkdir -p "$dir/corpus/$1"; printf "$3" > "$dir/corpus/$1/$2"; }
seed qzfido2_cbor_fuzz info '\xa3\x01\x82\x66U2F_V2\x68FIDO_2_0\x03\x50AAAAAAAAAAAAAAAA\x04\xa2\x62rk\xf5\x62up\xf5'
seed qzfido2_cbor_fuzz nested '\x82\xa1\x01\x9f\x01\xff\x5f\x41\x00\xff\x3b\xff\xff\xff\xff\xff\xff\xff\xff'
seed qzfido2_cose_fuzz es256 '\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x22\x58\x20BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\x30\x44\x02\x20'
seed qzfido2_cose_fuzz eddsa '\xa4\x01\x01\x03\x27\x20\x06\x21\x58\x20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
seed qzfido2_cose_fuzz rsa '\xa4\x01\x03\x03\x39\x01\x00\x20\x41\x07\x21\x43\x01\x00\x01'
seed qzfido2_ctaphid_fuzz keepalive '\x00\x00\x00\x00\x07\xbb\x00\x01\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x90\x00\x03\x00\xa0\x01'

status=0
for t in qzfido2_cbor_fuzz qzfido2_ctaphid_fuzz qzfido2_cose_fuzz; do
  log="$dir/$t.log"
  if "$dir/out/$t" -max_total_time="$secs" -print_final_stats=1 -max_len=8192 -timeout=10 \
      -artifact_prefix="$dir/" "$dir/corpus/$t" >"$log" 2>&1; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "$t: ok, $execs executions in ${secs}s"
  else
    echo "$t: FAILED, see $log" >&2
    tail -30 "$log" >&2
    status=1
  fi
done
exit $status
