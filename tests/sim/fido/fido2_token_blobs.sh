#!/usr/bin/env bash
# fido2-token (libfido2's tool, a black box) and qzfido2 on the same FUSE node: large blobs
# stored, read and deleted by either are seen alike by the other (an array larger than one
# fragment), and alwaysUv, the minimum PIN length and a forced PIN change set by either show
# in the other's getInfo.
# Usage: fido2_token_blobs.sh QZ-HIDFS CHR-SHIM PROBE
set -euo pipefail
hidfs=$1 shim=$2 probe=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
command -v fido2-token >/dev/null || { echo "skipped: no fido2-token"; exit 77; }
. "$(dirname "$0")/fuse_node.sh"
export QZ_SIM_CLOCK=instant

start_server full "$work/state.json"

fail() { echo "FAIL: $*"; exit 1; }
# fido2-token with the PIN on standard input (no terminal: setsid).
token() { echo "$pin" | QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim setsid -w fido2-token "$@" 2>"$work/err" ||
  { cat "$work/err"; return 1; }; }
qz() { "$probe" "$node" "$@"; }
expect_info() { got=$(qz info); [ "$got" = "$1" ] || fail "qzfido2 sees '$got', expected '$1' ($2)"; }

pin=1234
qz setpin "$pin"
for k in k1 k2; do head -c 32 /dev/urandom | base64 >"$work/$k"; done
head -c 2000 /dev/urandom >"$work/blob1"
head -c 1800 /dev/urandom >"$work/blob2"

# Blobs: fido2-token stores, qzfido2 reads; qzfido2 stores, fido2-token reads.
token -S -b -k "$work/k1" "$work/blob1" "$node" || fail "-S -b"
qz get "$work/k1" "$work/got1" && cmp -s "$work/blob1" "$work/got1" || fail "qzfido2 get after -S -b"
qz put "$work/k2" "$work/blob2" "$pin"
token -G -b -k "$work/k2" "$work/got2" "$node" || fail "-G -b"
cmp -s "$work/blob2" "$work/got2" || fail "-G -b gave other bytes"
token -G -b -k "$work/k1" "$work/got1b" "$node" && cmp -s "$work/blob1" "$work/got1b" || fail "-G -b k1"
# Deletions by either.
token -D -b -k "$work/k1" "$node" || fail "-D -b"
set +e; qz get "$work/k1" "$work/gone"; rc=$?; set -e
[ $rc -eq 3 ] || fail "qzfido2 still reads k1 after -D -b (exit $rc)"
qz get "$work/k2" "$work/got2b" && cmp -s "$work/blob2" "$work/got2b" || fail "k2 lost by -D -b k1"
qz delete "$work/k2" "$pin"
! echo "$pin" | QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim setsid -w fido2-token -G -b -k "$work/k2" \
  "$work/gone2" "$node" 2>/dev/null || fail "-G -b reads k2 after qzfido2 deleted it"

# alwaysUv both ways.
expect_info "alwaysUv=0 minPINLength=4 forcePINChange=0" "fresh"
token -S -u "$node" || fail "-S -u"
expect_info "alwaysUv=1 minPINLength=4 forcePINChange=0" "after -S -u"
token -D -u "$node" || fail "-D -u"
expect_info "alwaysUv=0 minPINLength=4 forcePINChange=0" "after -D -u"
qz toggle-uv "$pin"
QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim fido2-token -I "$node" | grep -qw 'alwaysUv' ||
  fail "fido2-token -I does not show alwaysUv on"
qz toggle-uv "$pin"
QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim fido2-token -I "$node" | grep -qw 'noalwaysUv' ||
  fail "fido2-token -I does not show alwaysUv off"

# Minimum PIN length and forced change.
token -S -l 6 "$node" || fail "-S -l"
expect_info "alwaysUv=0 minPINLength=6 forcePINChange=1" "after -S -l 6 with a 4-digit PIN"
qz changepin "$pin" 123456
pin=123456
expect_info "alwaysUv=0 minPINLength=6 forcePINChange=0" "after the change"
token -S -f "$node" || fail "-S -f"
expect_info "alwaysUv=0 minPINLength=6 forcePINChange=1" "after -S -f"
qz changepin "$pin" 654321
pin=654321
qz minlen 8 "$pin"
QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim fido2-token -I "$node" >"$work/info"
grep -q 'minpinlen: 8' "$work/info" || { cat "$work/info"; fail "-I: no minpinlen 8"; }
grep -q 'pin change required: true' "$work/info" || { cat "$work/info"; fail "-I: no forced change"; }
echo "fido2-token agrees with qzfido2 on large blobs and configuration"
