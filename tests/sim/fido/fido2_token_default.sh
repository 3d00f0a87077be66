#!/usr/bin/env bash
# fido2-token (libfido2 1.12, which sends the CTAP 2.1 prototype's credential management
# command 0x41) lists the resident credentials of the default profile through its FUSE node.
# Usage: fido2_token_default.sh QZ-HIDFS CHR-SHIM
set -euo pipefail
hidfs=$1 shim=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
for t in fido2-token fido2-cred; do command -v $t >/dev/null || { echo "skipped: no $t"; exit 77; }; done
. "$(dirname "$0")/fuse_node.sh"
export QZ_SIM_CLOCK=instant
start_server full "$work/state.json"
tool() { QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim setsid -w "$@"; }

info=$(QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim fido2-token -I "$node")
grep -q 'version strings:.*FIDO_2_1_PRE' <<<"$info" || { echo "-I: $info"; exit 1; }
grep -q 'options:.*credentialMgmtPreview' <<<"$info" || { echo "-I: $info"; exit 1; }
printf '1234\n1234\n' | tool fido2-token -S "$node" >/dev/null 2>&1
printf '%s\n' "$(head -c 32 /dev/urandom | base64)" example.org alice "$(printf 'user-1' | base64)" >"$work/cred.in"
echo 1234 | tool fido2-cred -M -r -i "$work/cred.in" -o "$work/cred.out" "$node" es256 2>/dev/null
cred_id=$(sed -n 5p "$work/cred.out")
rps=$(echo 1234 | tool fido2-token -L -r "$node" 2>&1) || { echo "-L -r: $rps"; exit 1; }
grep -q 'example.org' <<<"$rps" || { echo "-L -r: $rps"; exit 1; }
keys=$(echo 1234 | tool fido2-token -L -k example.org "$node" 2>&1) || { echo "-L -k: $keys"; exit 1; }
grep -qF "$cred_id" <<<"$keys" || { echo "-L -k: $keys (id $cred_id)"; exit 1; }
echo "fido2-token lists the default profile's credentials"
