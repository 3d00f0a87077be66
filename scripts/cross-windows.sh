#!/usr/bin/env bash
# Cross-compiles qzfido2's Windows HID backend and the library files it stands on (everything
# that needs no OpenSSL: CBOR, CTAP errors, byte helpers, CTAPHID, every HID backend, the
# system random source) with Debian's mingw-w64 (posix threads), warnings as errors, then
# links a small probe program against the Windows HID libraries. Nothing is run.
# Usage: scripts/cross-windows.sh [OUT_DIR]   (default build/cross-windows)
# Exits 77 (skipped) when the cross compiler is missing (scripts/setup.sh installs it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/cross-windows}
cxx=${QZ_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "cross-windows: $cxx missing, skipped" >&2
  exit 77
fi
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
lib=$root/src/qzfido2
sources=("$lib/cbor.cpp" "$lib/ctap.cpp" "$lib/utils.cpp" "$lib/hid.cpp" "$lib/system_random.cpp"
  "$lib"/hid/*.cpp "$root/tests/qzfido2/core/windows_probe.cpp")
flags=(-std=c++20 -O0 -Wall -Wextra -Wpedantic -Werror -I"$lib/include")
mkdir -p "$out"
rm -f "$out"/*.o "$out"/windows_probe.exe
export out cxx
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  '"$0" "$@" -c "{}" -o "$out/$(basename "{}" .cpp).o"' "${launcher[@]}" "$cxx" "${flags[@]}"
"$cxx" -static -o "$out/windows_probe.exe" "$out"/*.o -lsetupapi -lhid -lbcrypt
echo "cross-windows: $(ls "$out"/*.o | wc -l) files compiled, $out/windows_probe.exe linked"
