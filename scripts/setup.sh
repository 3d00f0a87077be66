#!/usr/bin/env bash
# Installs, idempotently, every Debian package the back end, its tests, benchmarks and fuzzers use.
# Installing needs root: as a normal user it asks sudo, and only when something is missing.
# Safe to run again: it installs nothing that is already there.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config ninja-build git ccache
  libssl-dev libicu-dev libinih-dev zlib1g-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhidapi-dev libusb-1.0-0-dev libpcsclite-dev pcscd opensc pcsc-tools
  opensc-pkcs11
  libfuse3-dev fuse3
  libfido2-dev fido2-tools libcbor-dev
  oathtool
  libxml2-dev
  pskc-utils
  libx11-dev libxrandr-dev libxext-dev libzbar-dev xvfb qrencode
  x11-apps zbar-tools valgrind
  clang libclang-rt-14-dev llvm
  python3 util-linux procps
  dpkg-dev lintian file binutils
  clang-format
  g++-mingw-w64-x86-64-posix
  openssl
  doxygen
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: installing with sudo: ${missing[*]}" >&2
    exec sudo "$0" "$@"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
