#!/usr/bin/env bash
# Installs the build into a staging folder (prefix /usr), checks what lands where, builds
# outside programs against qzfido2 with pkg-config and with find_package and runs them, and
# runs the installed back end on the simulated key.
# Usage: staged_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
libdir=lib
for d in "$stage"/usr/lib/*-linux-gnu; do [ -e "$d/libqzfido2.a" ] && libdir=lib/${d##*/}; done
for f in bin/qorvan-backend "$libdir/libqzfido2.a" "$libdir/libqzfido2.so" "$libdir/libqzfido2.so.0" \
         include/qzfido2/ctap2.hpp "$libdir/pkgconfig/qzfido2.pc" "$libdir/cmake/qzfido2/qzfido2Config.cmake" \
         lib/udev/rules.d/70-qorvan-keys.rules share/man/man1/qorvan-backend.1.gz \
         bin/qz-cardd bin/qz-virtual-key "$libdir/qorvan/libqzifd.so" "$libdir/qorvan/libqzauthng.so" \
         bin/qzfido2-verify share/man/man1/qzfido2-verify.1.gz; do
  [ -e "$stage/usr/$f" ] || { echo "not installed: /usr/$f"; exit 1; }
done
soname=$(objdump -p "$stage/usr/$libdir/libqzfido2.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libqzfido2.so.0" ] || { echo "SONAME is '$soname'"; exit 1; }

# pkg-config: the file names the prefix it was installed to (/usr), so for /usr --cflags
# prints nothing, as for other Debian libraries; the staged copy is read with the stage as
# its prefix.
export PKG_CONFIG_PATH=$stage/usr/$libdir/pkgconfig
grep -qx 'prefix=/usr' "$stage/usr/$libdir/pkgconfig/qzfido2.pc" || { echo "pkg-config prefix:"; head -3 "$stage/usr/$libdir/pkgconfig/qzfido2.pc"; exit 1; }
[ -z "$(pkg-config --cflags qzfido2)" ] || { echo "pkg-config --cflags: $(pkg-config --cflags qzfido2)"; exit 1; }
pc() { pkg-config --define-variable=prefix="$stage/usr" "$@" qzfido2; }
export QZFIDO2_HIDRAW_GLOB="$work/none*"
g++ -std=c++20 "$src/tests/install/consumer/main.cpp" -o "$work/pc_shared" $(pc --cflags --libs)
LD_LIBRARY_PATH=$stage/usr/$libdir "$work/pc_shared" | grep -qx "qzfido2 ok, 0 devices"
g++ -std=c++20 "$src/tests/install/consumer/main.cpp" -o "$work/pc_static" -static-libstdc++ \
  $(pc --cflags) "$stage/usr/$libdir/libqzfido2.a" $(pc --libs-only-l --static | sed 's/-lqzfido2//')
# The static library carries no debug information.
! objdump -h "$stage/usr/$libdir/libqzfido2.a" | grep -q '\.debug_info' || { echo "libqzfido2.a is not stripped"; exit 1; }
"$work/pc_static" | grep -qx "qzfido2 ok, 0 devices"

# find_package, both targets.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer_static" | grep -qx "qzfido2 ok, 0 devices"
LD_LIBRARY_PATH=$stage/usr/$libdir "$work/consumer/consumer_shared" | grep -qx "qzfido2 ok, 0 devices"

# The installed examples build on their own against the installed library.
doc=$stage/usr/share/doc/libqzfido2-dev
[ -e "$doc/api/index.html" ] || { echo "not installed: the API reference"; exit 1; }
for ex in fido2_info fido2_credentials fido2_assert; do
  g++ -std=c++20 "$doc/examples/$ex.cpp" -o "$work/$ex" $(pc --cflags --libs)
done
LD_LIBRARY_PATH=$stage/usr/$libdir "$work/fido2_info" | grep -qx "no FIDO authenticator found"

# The installed attestation verifier: usage errors exit 2.
"$stage/usr/bin/qzfido2-verify" --version | grep -q '^qzfido2-verify [0-9]'
"$stage/usr/bin/qzfido2-verify" --help | grep -q 'No network and no trust store'
"$stage/usr/bin/qzfido2-verify" --version | grep -qx 'qzfido2-verify [0-9][0-9.]*'
rc=0; "$stage/usr/bin/qzfido2-verify" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || { echo "qzfido2-verify without arguments: rc=$rc"; exit 1; }

# The installed back end: its own options and one command on the simulated key.
be=$stage/usr/bin/qorvan-backend
"$be" --version | grep -q '^qorvan-backend [0-9]'
"$be" --help | grep -q -- '--simulate'
rc=0; "$be" --bogus >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 2 ] && [ ! -s "$work/out" ] && grep -q '^usage: qorvan-backend' "$work/err" || { echo "unknown option: rc=$rc"; exit 1; }
out=$(printf 'device list\nexit\n' | QZ_SIM_CLOCK=instant "$be" --simulate "$work/key.json")
echo "$out" | grep -q "^{'SW': '9000', 'DATA': {'TRANSPORT': " || { echo "device list: $out"; exit 1; }
# The installed back end finds the seed library in <prefix>/<libdir>/qorvan.
cat >"$work/Seed.xml" <<'XML'
<?xml version="1.0"?><pskc:KeyContainer xmlns:pskc="urn:ietf:params:xml:ns:keyprov:pskc" Version="1.0"><pskc:KeyPackage><pskc:DeviceInfo><pskc:SerialNo>S1</pskc:SerialNo></pskc:DeviceInfo><pskc:Key Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:hotp"><pskc:Data><pskc:Secret><pskc:PlainValue>MTIz</pskc:PlainValue></pskc:Secret></pskc:Data></pskc:Key></pskc:KeyPackage></pskc:KeyContainer>
XML
out=$(printf 'batch seed -s %s/Seed.xml\nexit\n' "$work" | (cd "$work" && "$be"))
[ "$out" = "{'SW': '9000', 'DATA': [{'type': 'HOTP', 'hash': 'SHA1', 'name': 'S1', 'key': '313233', 'digits': '6', 'period': '0'}]}" ] ||
  { echo "batch seed: $out"; exit 1; }
# The installed virtual key, started from the staged root (root only; skipped otherwise): it
# finds its key server and reader driver beside itself, not under the configured prefix.
rc=0
bash "$src/tests/install/vk_session.sh" "$stage/usr/bin/qz-virtual-key" \
  "$build/tests/sim/fido/libqz_chr_shim.so" || rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || { echo "the staged virtual key failed"; exit 1; }
echo "staged install ok"
