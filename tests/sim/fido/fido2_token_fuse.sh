#!/usr/bin/env bash
# fido2-token (libfido2's tool, a black box) on the simulated key's FUSE node, against what
# the back end made in the same state file: the PIN and a fingerprint set by the back end are
# seen by fido2-token; a credential made by fido2-cred is listed by fido2-token and by the back
# end; one deleted by fido2-token is gone from the back end's listing.
# Usage: fido2_token_fuse.sh BACKEND QZ-HIDFS CHR-SHIM
set -euo pipefail
backend=$1 hidfs=$2 shim=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
for t in fido2-token fido2-cred; do command -v $t >/dev/null || { echo "skipped: no $t"; exit 77; }; done
. "$(dirname "$0")/fuse_node.sh"
state=$work/state.json
export QZ_SIM_PROFILE=bio QZ_SIM_CLOCK=instant

# Runs command lines through the back end on the state file (the node must not be served).
backend_lines() { printf '%s\n' "$@" exit | "$backend" --simulate "$state" | grep -v '^$'; }
# A libfido2 tool on the node, the PIN on standard input (no terminal: setsid).
with_pin() { echo 1234 | QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim setsid -w "$@"; }
tool() { QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim "$@"; }

backend_lines 'fido set-pin -p 31323334' 'fido enrollment-begin -p 1234' \
  'fido enrollment-next -i 0001' 'fido enrollment-next -i 0001' 'fido enrollment-next -i 0001' >"$work/made"
grep -q "{'SW': '9000', 'DATA': \[{'REMAINING': 0}" "$work/made" || { cat "$work/made"; exit 1; }

start_server bio "$state"
info=$(tool fido2-token -I "$node")
grep -q 'options:.*clientPin' <<<"$info" || { echo "no PIN seen: $info"; exit 1; }
grep -q 'options:.*bioEnroll' <<<"$info" || { echo "no enrollment seen: $info"; exit 1; }
enrollments=$(with_pin fido2-token -L -e "$node" 2>&1)
grep -q 'AAE=' <<<"$enrollments" || grep -qi '0001' <<<"$enrollments" || { echo "-L -e: $enrollments"; exit 1; }

# A resident credential made by libfido2: client data hash, RP, user name, user ID (base64).
printf '%s\n' "$(head -c 32 /dev/urandom | base64)" example.org alice "$(printf 'user-1' | base64)" >"$work/cred.in"
with_pin fido2-cred -M -r -i "$work/cred.in" -o "$work/cred.out" "$node" es256 2>"$work/cred.err" ||
  { cat "$work/cred.err"; exit 1; }
cred_id=$(sed -n 5p "$work/cred.out")
rps=$(with_pin fido2-token -L -r "$node" 2>&1)
grep -q 'example.org' <<<"$rps" || { echo "-L -r: $rps"; exit 1; }
keys=$(with_pin fido2-token -L -k example.org "$node" 2>&1)
grep -qF "$cred_id" <<<"$keys" || { echo "-L -k: $keys (id $cred_id)"; exit 1; }
stop_server

# The back end lists it (credential IDs in hex).
cred_hex=$(base64 -d <<<"$cred_id" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
listed=$(backend_lines 'fido get-resident-credentials -p 31323334')
grep -q "$cred_hex" <<<"$listed" || { echo "back end: $listed (id $cred_hex)"; exit 1; }

start_server bio "$state"
with_pin fido2-token -D -i "$cred_id" "$node" >/dev/null 2>"$work/del.err" || { cat "$work/del.err"; exit 1; }
stop_server
listed=$(backend_lines 'fido get-resident-credentials -p 31323334')
! grep -q "$cred_hex" <<<"$listed" || { echo "still listed after fido2-token -D: $listed"; exit 1; }
echo "fido2-token agrees with the back end"
