#!/usr/bin/env bash
# Runs an example program on the simulated key's FUSE node (default profile, fresh state),
# the node's path as its first argument, then checks what it printed.
# Usage: run_example.sh QZ-HIDFS PROGRAM [ARGS...]
set -euo pipefail
hidfs=$1 prog=$2
shift 2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
. "$(dirname "$0")/../sim/fido/fuse_node.sh"
export QZ_SIM_CLOCK=instant
start_server full "$work/state.json"

out=$("$prog" "$node" "$@")
echo "$out"
expect() { grep -qE "$1" <<<"$out" || { echo "FAIL: no line matching '$1'"; exit 1; }; }
case $(basename "$prog") in
fido2_info) expect 'versions:.*FIDO_2_1' && expect 'PIN: not set' ;;
fido2_credentials)
  expect '^PIN set$' && expect '^made [0-9a-f]+ \(user verified\)$' &&
    expect '^1 stored' && expect '^example.com$' && expect '^  alice [0-9a-f]+$'
  # Twice on one state: the PIN is kept, a second credential for the same user replaces
  # the first (CTAP 2.1 §6.1.2 step 16).
  again=$("$prog" "$node" "$@")
  ! grep -q 'PIN set' <<<"$again" || { echo "FAIL: PIN set again"; exit 1; }
  grep -q '^1 stored' <<<"$again" || { echo "FAIL: $again"; exit 1; } ;;
fido2_assert)
  expect '^attestation packed (SELF|BASIC) verified$'
  if [ $# -gt 0 ]; then expect 'assertion verified.*user verified'; else expect '^assertion verified, counter [0-9]+$'; fi ;;
esac
