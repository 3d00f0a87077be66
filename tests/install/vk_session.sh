#!/usr/bin/env bash
# One session of a qz-virtual-key program (the build tree's, a staged install's or an unpacked
# package's) on a machine of its own: private mount and PID namespaces in which pcscd's
# configuration and socket folders are private, so the machine's pcscd and the private
# pcscds of other test suites are never touched. The key is started, reached from outside
# programs (OpenSC names the card with `opensc-tool -n`, libfido2's `fido2-token -I` reads
# the FIDO node), and stopped again. Root only (77); skipped (77) without the tools.
# Usage: vk_session.sh QZ-VIRTUAL-KEY CHR-SHIM [BACKEND]
#   CHR-SHIM  the test-only LD_PRELOAD module that shows FUSE nodes as character devices
#   BACKEND   also list the key and read its FIDO info with this qorvan-backend (without
#             --simulate, without QZFIDO2_HIDRAW_GLOB: it finds the node where the key serves it)
# QZ_TEST_VK_RUN_DIR: the virtual key's run folder built in (default /run/qz-virtual-key).
set -euo pipefail
vk=$1 shim=$2 backend=${3:-}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
for tool in pcscd opensc-tool fido2-token unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
[ -f "$shim" ] || { echo "skipped: no character-device shim ($shim)"; exit 77; }
[ -x "$vk" ] || { echo "no qz-virtual-key at $vk"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/conf" "$work/pcscd"
[ -d /etc/reader.conf.d ] || { echo "skipped: no /etc/reader.conf.d"; exit 77; }
unshare --mount --pid --fork --mount-proc --propagation private bash -euo pipefail -c '
  vk=$1 shim=$2 backend=$3 work=$4
  trap "echo FAIL: \$BASH_COMMAND" ERR
  mount --bind "$work/conf" /etc/reader.conf.d
  # A private /run: pcscd'"'"'s socket folder and the virtual key'"'"'s run folder at its default
  # place, where the back end looks for a FIDO node without QZFIDO2_HIDRAW_GLOB.
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/pcscd
  unset QZ_VK_RUN_DIR QZFIDO2_HIDRAW_GLOB
  run=$5
  "$vk" start --user root "$work/key.json"
  "$vk" status
  for _ in $(seq 30); do opensc-tool -l 2>/dev/null | grep -q "QZ Key FIDO CCID 00 00" && break; sleep 0.2; done
  opensc-tool -l | grep -q "QZ Key FIDO CCID 00 00" || { echo "reader not listed"; opensc-tool -l; exit 1; }
  name=$(opensc-tool -n 2>&1) || { echo "opensc-tool -n: $name"; exit 1; }
  grep -q "Personal Identity Verification Card\|OpenPGP" <<<"$name" || { echo "opensc-tool -n: $name"; exit 1; }
  node=$run/hid/hidraw0
  info=$(QZ_CHR_DIR=$run/hid LD_PRELOAD=$shim fido2-token -I "$node" 2>&1) || { echo "fido2-token -I: $info"; exit 1; }
  grep -q "aaguid" <<<"$info" && grep -q "FIDO_2_0" <<<"$info" || { echo "fido2-token -I: $info"; exit 1; }
  if [ -n "$backend" ]; then
    out=$(printf "device list\nexit\n" | "$backend")
    grep -q "^{.SW.: .9000., .DATA.: {.TRANSPORT.: .[A-Z+]*CCID" <<<"$out" || { echo "back end: $out"; exit 1; }
    out=$(printf "fido info\nexit\n" | "$backend")
    grep -q "^{.SW.: .80900000., .INFO.: {<VERSIONS: 0x01>: \[" <<<"$out" ||
      { echo "fido info through the back end: $out"; exit 1; }
  fi
  "$vk" stop
  [ ! -e /etc/reader.conf.d/qz-virtual-key ] || { echo "reader entry left"; exit 1; }
  ! mountpoint -q "$run/hid" || { echo "FUSE node left mounted"; exit 1; }
  rc=0; "$vk" status >/dev/null || rc=$?
  [ "$rc" -eq 3 ] || { echo "status after stop: $rc"; exit 1; }
  for _ in $(seq 30); do opensc-tool -l 2>/dev/null | grep -q "QZ Key" || break; sleep 0.2; done
  ! opensc-tool -l 2>/dev/null | grep -q "QZ Key" || { echo "reader still listed after stop"; exit 1; }
' _ "$vk" "$shim" "$backend" "$work" "${QZ_TEST_VK_RUN_DIR:-/run/qz-virtual-key}"
echo "virtual key session ok: $vk"
