#!/usr/bin/env bash
# Builds the CTAP2 layer's libFuzzer targets (authenticator data, getInfo; clang with
# ASan+UBSan) in a build tree of their own and runs each for a while.
# Usage: scripts/fuzz-qzfido2-ctap2.sh [SECONDS] [BUILD_DIR]
# SECONDS per target (default 300); BUILD_DIR defaults to build/fuzz-qzfido2-ctap2. The
# corpora start from fuzz/corpus/<target>/ and grow in BUILD_DIR/corpus across runs.
# Exits non-zero on any crash, sanitizer report, leak or allocation over 256 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-300}
dir=${2:-build/fuzz-qzfido2-ctap2}
mkdir -p "$dir/project" "$dir/corpus"
# A small project: the library sources the CTAP2 layer needs, plus the two targets.
cat > "$dir/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(qzfido2_ctap2_fuzz CXX)
set(CMAKE_CXX_STANDARD 20)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER \${CCACHE_PROGRAM})
endif()
add_compile_options(-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
find_package(OpenSSL 3 REQUIRED)
set(_src $root/src/qzfido2)
add_library(qzfido2_ctap2_fuzzlib STATIC \${_src}/cbor.cpp \${_src}/utils.cpp \${_src}/ctap.cpp \${_src}/cose.cpp
  \${_src}/hid.cpp \${_src}/hid/base.cpp \${_src}/hid/linux.cpp \${_src}/ctap2/base.cpp \${_src}/ctap2/pin.cpp)
target_include_directories(qzfido2_ctap2_fuzzlib PUBLIC \${_src}/include)
target_link_libraries(qzfido2_ctap2_fuzzlib PUBLIC OpenSSL::Crypto)
foreach(t qzfido2_authdata_fuzz qzfido2_info_fuzz)
  add_executable(\${t} $root/fuzz/\${t}.cpp)
  target_link_libraries(\${t} PRIVATE qzfido2_ctap2_fuzzlib)
  target_link_options(\${t} PRIVATE -fsanitize=fuzzer)
endforeach()
CMAKE
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
CXX=${CXX_FUZZ:-clang++} cmake -S "$dir/project" -B "$dir/out" "${gen[@]}" >/dev/null
cmake --build "$dir/out" -j2 >/dev/null

status=0
for t in qzfido2_authdata_fuzz qzfido2_info_fuzz; do
  mkdir -p "$dir/corpus/$t"
  cp -n fuzz/corpus/$t/* "$dir/corpus/$t/" 2>/dev/null || true
  log="$dir/$t.log"
  if "$dir/out/$t" -max_total_time="$secs" -print_final_stats=1 -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=256 -artifact_prefix="$dir/" "$dir/corpus/$t" >"$log" 2>&1; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "$t: ok, $execs executions in ${secs}s"
  else
    echo "$t: FAILED, see $log" >&2
    tail -30 "$log" >&2
    status=1
  fi
done
exit $status
