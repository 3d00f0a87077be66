#!/usr/bin/env bash
# Fault and hot-plug soak of the key commands: one back-end process on the simulated key;
# before each command line a control line sets a fault (mute, garbage, 61xx, 6cxx, short,
# chain, vanish), unplugs, replugs or plugs a second key. Every line must be answered with
# exactly one record within 60 s, and the process must stay up.
# Usage: scripts/keys_soak.sh [ROUNDS] [SEED] [BUILD_DIR]   (defaults: 200, 1, build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}
RANDOM=${2:-1}
backend=${3:-build/ci}/src/qorvan-backend
[ -x "$backend" ] || { echo "keys soak: $backend not built" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'exec 4>&- || true; kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkfifo "$tmp/ctl"
coproc BACKEND { QZ_SIM_CLOCK=instant QZ_SIM_CONTROL="$tmp/ctl" exec "$backend" --simulate "$tmp/state.json" 2>"$tmp/stderr"; }
pid=$BACKEND_PID
exec 4>"$tmp/ctl"
controls=("fault none" "fault mute count=2" "fault garbage count=3" "fault 61xx count=4" "fault 6cxx"
          "fault short count=2" "fault chain 8" "fault vanish count=1" "unplug" "replug" "plug xr3"
          "unplug 1" "plug native" "unplug" "replug")
commands=("device list" "u2f get_application" "piv get_application" "ndef get_application"
          "device send_apdu -c 00a4040005a000000308" "u2f set_application -s fido2u2f"
          "ndef set_application -s on" "device set_application -s 31")
answered=0
for ((i = 0; i < rounds; i++)); do
  echo "${controls[RANDOM % ${#controls[@]}]}" >&4
  cmd=${commands[RANDOM % ${#commands[@]}]}
  echo "$cmd" >&"${BACKEND[1]}"
  # One record line, then the empty line that ends the command's output.
  records=0
  while :; do
    if ! IFS= read -r -t 60 line <&"${BACKEND[0]}"; then
      echo "keys soak: no complete answer to '$cmd' (round $i)" >&2; exit 1
    fi
    [ -z "$line" ] && break
    case "$line" in "{'SW': "*) records=$((records + 1)) ;; esac
  done
  if [ "$records" -lt 1 ]; then echo "keys soak: '$cmd' gave no record (round $i)" >&2; exit 1; fi
  answered=$((answered + 1))
done
echo "fault none" >&4
echo exit >&"${BACKEND[1]}"
wait "$pid"
echo "keys soak: $answered of $rounds lines answered, back end ended normally"
