#!/usr/bin/env bash
# Peer check through the built back end: `otp put` then `otp calc` on the simulated key
# (--simulate) give the codes oathtool gives for the same secret, counter and moment.
# oathtool reads each moment with an explicit +0800 offset (the UTC+8 base of `otp calc`).
#   oathtool_backend.sh BACKEND
set -euo pipefail
backend=$1
command -v oathtool >/dev/null || { echo "oathtool is missing (scripts/setup.sh installs it)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

secret_a=3132333435363738393031323334353637383930
secret_b=8f2e4b1a9c7d3e6f5a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f
moments=("2020-02-02 00:02:00" "2009-02-14 07:31:30" "2033-05-18 11:33:20")

# Each check: the back-end line and the oathtool arguments that must give the same code.
lines=() peers=()
add() { lines+=("$1"); peers+=("$2"); }
lines+=("otp put -s 0 -k $secret_a -a sha1 -t hotp -n 41") peers+=("")
lines+=("otp put -s 0 -k $secret_b -a sha1 -t hotp -d 8 -n 42") peers+=("")
# oathtool's --hotp is SHA-1 only: HOTP-SHA256 at counter N is its TOTP with 1 s steps at @N.
lines+=("otp put -s 1 -k $secret_b -a sha256 -t hotp -d 8 -n 43") peers+=("")
for c in 0 1 2 3; do
  add "otp calc -s 0 -t hotp -n 41" "--hotp -d 6 -c $c $secret_a"
  add "otp calc -s 0 -t hotp -n 42" "--hotp -d 8 -c $c $secret_b"
  add "otp calc -s 1 -t hotp -n 43" "--totp=sha256 -s 1 -d 8 -N @$c $secret_b"
done
n=0x50
for hash in sha1 sha256; do
  for digits in 6 8; do
    name=$(printf '%02X' $((n += 1)))
    lines+=("otp put -s 240 -k $secret_b -a $hash -t totp -d $digits -n $name") peers+=("")
    for period in 30 60; do
      for m in "${moments[@]}"; do
        add "otp calc -s 240 -t totp -n $name -p $period -c '$m'" "--totp=$hash -d $digits -s $period -N '$m +0800' $secret_b"
      done
    done
  done
done

printf '%s\n' "${lines[@]}" exit | "$backend" --simulate "$tmp/state.json" > "$tmp/out" 2>"$tmp/err"
mapfile -t records < <(grep -v '^$' "$tmp/out")
[ "${#records[@]}" -eq "${#lines[@]}" ] || { echo "expected ${#lines[@]} records, got ${#records[@]}"; cat "$tmp/out" "$tmp/err"; exit 1; }
fail=0 checks=0
for i in "${!lines[@]}"; do
  rec=${records[$i]}
  if [ -z "${peers[$i]}" ]; then
    [ "$rec" = "{'SW': '9000'}" ] || { echo "FAIL ${lines[$i]} -> $rec"; fail=1; }
    continue
  fi
  info=$(sed -nE "s/^\{'SW': '9000', 'INFO': '([0-9A-F]*)'\}$/\1/p" <<<"$rec")
  ours=$(sed -E 's/3([0-9])/\1/g' <<<"$info")
  theirs=$(eval "oathtool ${peers[$i]}")
  checks=$((checks + 1))
  [ -n "$ours" ] && [ "$ours" = "$theirs" ] || { echo "FAIL ${lines[$i]} -> $rec, oathtool $theirs"; fail=1; }
done
echo "oathtool peer check: $checks codes compared"
exit $fail
