#!/usr/bin/env bash
# fido2-cred (libfido2's tool, a black box) and qzfido2-verify on the same credentials, made by
# fido2-cred -M on the simulated key's FUSE node (default profile): both accept the good ones
# and refuse the tampered ones (RP ID changed, UV missing, signature, client data hash or
# authenticator data altered), and every refusal of qzfido2-verify carries a message.
# Usage: fido2_cred_verify.sh QZ-HIDFS CHR-SHIM QZFIDO2-VERIFY
set -euo pipefail
hidfs=$1 shim=$2 verify=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
command -v fido2-cred >/dev/null || { echo "skipped: no fido2-cred"; exit 77; }
. "$(dirname "$0")/../../sim/fido/fuse_node.sh"
export QZ_SIM_CLOCK=instant
start_server full "$work/state.json"
tool() { QZ_CHR_DIR=$work/mnt LD_PRELOAD=$shim setsid -w "$@"; }

printf '%s\n' "$(head -c 32 /dev/urandom | base64)" example.org alice "$(printf 'user-1' | base64)" >"$work/cred.in"
# plain: made before a PIN is set, so without user verification; uv: with the PIN.
tool fido2-cred -M -q -i "$work/cred.in" -o "$work/plain" "$node" es256
printf '1234\n1234\n' | tool fido2-token -S "$node" >/dev/null 2>&1
echo 1234 | tool fido2-cred -M -v -i "$work/cred.in" -o "$work/uv" "$node" es256 2>/dev/null
stop_server

# tamper FILE LINE KIND: a copy of FILE with line LINE (1-based) altered.
tamper() {
  python3 - "$@" <<'PY'
import base64, sys
path, line, kind = sys.argv[1], int(sys.argv[2]) - 1, sys.argv[3]
lines = open(path).read().split("\n")
if kind == "text":
    lines[line] = "example.com"
else:
    b = bytearray(base64.b64decode(lines[line]))
    # "flags": the flag byte of CBOR-wrapped authenticator data (2-byte head, 32-byte hash).
    b[34 if kind == "flags" else 10] ^= 0x04 if kind == "flags" else 0x01
    lines[line] = base64.b64encode(bytes(b)).decode()
sys.stdout.write("\n".join(lines))
PY
}
tamper "$work/uv" 2 text >"$work/rp_changed"
tamper "$work/uv" 6 bytes >"$work/sig_flipped"
tamper "$work/uv" 1 bytes >"$work/cdh_changed"
tamper "$work/uv" 4 flags >"$work/uv_cleared"

failed=0
# case FILE FIDO2-CRED-FLAG EXPECTED(0 accept, 1 refuse)
case_() {
  local file=$1 flag=$2 expected=$3 theirs ours line
  theirs=0; fido2-cred -V $flag -i "$work/$file" >/dev/null 2>&1 || theirs=1
  ours=0; line=$("$verify" --fido2-cred ${flag:+--require-uv} <"$work/$file") || ours=1
  printf '%-12s %-3s fido2-cred:%s qzfido2-verify:%s  %s\n' "$file" "$flag" "$theirs" "$ours" "$line"
  [ "$theirs" = "$expected" ] && [ "$ours" = "$expected" ] || failed=1
  [ "$ours" = 0 ] || grep -qE '^refused [A-Za-z]+: .+' <<<"$line" || failed=1
}
case_ plain "" 0
case_ uv "" 0
case_ uv -v 0
case_ plain -v 1
case_ rp_changed "" 1
case_ sig_flipped "" 1
case_ cdh_changed "" 1
case_ uv_cleared "" 1
exit $failed
