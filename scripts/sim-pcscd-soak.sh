#!/usr/bin/env bash
# Card-restart soak of the simulated key behind a real pcscd: starts a private pcscd (own
# mount namespace) with the project's reader driver, then stops and restarts the card
# process qz-cardd ROUNDS times; after each restart the card must be present again and
# answer SELECT PIV with 9000 through OpenSC. Needs root, pcscd and opensc-tool.
#   scripts/sim-pcscd-soak.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-25}
build=${2:-${QZ_CI_BUILD:-build/ci}}
cardd=$build/sim/serve/cardd/qz-cardd
driver=$build/sim/serve/ifd/libqzifd.so
if [ "$(id -u)" -ne 0 ] || ! command -v pcscd >/dev/null || ! command -v opensc-tool >/dev/null; then
  echo "sim pcscd soak: needs root, pcscd and opensc-tool; skipped"; exit 0
fi
[ -x "$cardd" ] && [ -f "$driver" ] || { echo "sim pcscd soak: $cardd or $driver missing" >&2; exit 1; }
dir=$(mktemp -d /tmp/qz-soak.XXXXXX)
mkdir -p "$dir/run" "$dir/conf" /run/pcscd
printf 'FRIENDLYNAME "QZ Key FIDO CCID"\nDEVICENAME unix:%s\nLIBPATH %s\nCHANNELID 0x00\n' \
  "$dir/card.sock" "$(realpath "$driver")" > "$dir/conf/qzkey"
export PCSCLITE_CSOCK_NAME=$dir/run/pcscd.comm
unshare --mount --propagation private sh -c \
  "mount --bind $dir/run /run/pcscd && exec pcscd -f -c $dir/conf" >"$dir/pcscd.log" 2>&1 &
pcscd_pid=$!
card_pid=
cleanup() {
  [ -n "$card_pid" ] && kill "$card_pid" 2>/dev/null && wait "$card_pid" 2>/dev/null || true
  kill "$pcscd_pid" 2>/dev/null && wait "$pcscd_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Polls (deadline 8 s) until the reader shows the card as present (Yes) or absent (No).
wait_card() {
  for _ in $(seq 1 80); do
    if opensc-tool -l 2>/dev/null | grep -q "^0 *$1 .*QZ Key FIDO CCID 00 00"; then return 0; fi
    sleep 0.1
  done
  echo "sim pcscd soak: card never became '$1'" >&2; return 1
}
ok=0
for i in $(seq 1 "$rounds"); do
  "$cardd" --socket "$dir/card.sock" --state "$dir/key.json" >>"$dir/cardd.log" 2>&1 &
  card_pid=$!
  wait_card Yes
  opensc-tool -r 0 -s 00A4040005A000000308 2>&1 | grep -q "SW1=0x90, SW2=0x00" || {
    echo "sim pcscd soak: round $i: SELECT PIV failed" >&2; exit 1; }
  kill "$card_pid"; wait "$card_pid" 2>/dev/null || true; card_pid=
  wait_card No
  ok=$((ok + 1))
done
echo "sim pcscd soak: $ok of $rounds card restarts recovered"
