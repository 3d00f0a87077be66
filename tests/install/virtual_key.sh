#!/usr/bin/env bash
# qz-virtual-key on a machine of its own: a private mount and process namespace in which
# pcscd's configuration folder and socket folder are private, so the system stays as it is.
# The started key must be a reader of the (namespace's) system pcscd that OpenSC lists and
# that the back end finds without --simulate; stop must remove it again. Root only (77).
# Usage: virtual_key.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
for tool in pcscd opensc-tool unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
[ -x "$build/sim/qz-virtual-key" ] || { echo "skipped: qz-hidfs not built"; exit 77; }
work=$(mktemp -d)
trap 'umount -l "$work/run/hid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/conf" "$work/pcscd" "$work/run"
unshare --mount --pid --fork --mount-proc --propagation private bash -euo pipefail -c '
  work=$1 build=$2
  mount --bind "$work/conf" /etc/reader.conf.d 2>/dev/null || { mkdir -p /etc/reader.conf.d; mount --bind "$work/conf" /etc/reader.conf.d; }
  # A private /run: the socket folder of pcscd and the run folder of the virtual key (the
  # setting of the build, where the back end looks for its FIDO node without
  # QZFIDO2_HIDRAW_GLOB).
  mount -t tmpfs tmpfs /run
  mkdir -p /run/pcscd
  run=$(sed -n "s/^QZ_VIRTUAL_KEY_RUN_DIR:PATH=//p" "$build/CMakeCache.txt")
  mkdir -p "$run"
  unset QZ_VK_RUN_DIR QZFIDO2_HIDRAW_GLOB
  vk=$build/sim/qz-virtual-key
  "$vk" start "$work/key.json"
  "$vk" status
  for _ in $(seq 30); do opensc-tool -l 2>/dev/null | grep -q "QZ Key FIDO CCID 00 00" && break; sleep 0.2; done
  opensc-tool -l | grep -q "QZ Key FIDO CCID 00 00" || { echo "reader not listed"; opensc-tool -l; exit 1; }
  out=$(printf "device list\nexit\n" | "$build/src/qorvan-backend")
  echo "$out" | grep -q "^{.SW.: .9000., .DATA.: {.TRANSPORT.: .[A-Z+]*CCID" || { echo "back end: $out"; exit 1; }
  [ -e "$run/hid/hidraw0" ] || { echo "no FIDO node"; exit 1; }
  out=$(printf "fido info\nexit\n" | "$build/src/qorvan-backend")
  echo "$out" | grep -q "^{.SW.: .80900000., .INFO.: {<VERSIONS: 0x01>: \[" ||
    { echo "fido info through the back end: $out"; exit 1; }
  "$vk" stop
  [ ! -e /etc/reader.conf.d/qz-virtual-key ] || { echo "reader entry left"; exit 1; }
  ! mountpoint -q "$run/hid" || { echo "FUSE node left mounted"; exit 1; }
  rc=0; "$vk" status || rc=$?
  [ "$rc" -eq 3 ]
  for _ in $(seq 30); do opensc-tool -l 2>/dev/null | grep -q "QZ Key" || break; sleep 0.2; done
  ! opensc-tool -l 2>/dev/null | grep -q "QZ Key" || { echo "reader still listed after stop"; exit 1; }
  pkill pcscd || true
' _ "$work" "$build"
echo "virtual key ok"
