#!/usr/bin/env bash
# qz-virtual-key of the build tree in a session of its own (vk_session.sh): a reader of the
# (namespace's) system pcscd that OpenSC names, a FIDO node libfido2 reads, a key the back end
# finds without --simulate; stop removes it again. Its help: standard output, exit 0, the
# profiles. Root only (77) for the session.
# Usage: virtual_key.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
vk=$build/sim/qz-virtual-key
[ -x "$vk" ] || { echo "skipped: qz-hidfs not built"; exit 77; }
help=$("$vk" --help)
for profile in full xr3 xr5 native legacy bio; do
  grep -q "^ *$profile  " <<<"$help" || { echo "--help does not list the profile $profile"; exit 1; }
done
QZ_TEST_VK_RUN_DIR=$(sed -n "s/^QZ_VIRTUAL_KEY_RUN_DIR:PATH=//p" "$build/CMakeCache.txt")
export QZ_TEST_VK_RUN_DIR
exec bash "$src/tests/install/vk_session.sh" "$vk" "$build/tests/sim/fido/libqz_chr_shim.so" \
  "$build/src/qorvan-backend"
