#!/usr/bin/env bash
# qr scan end to end: otpauth URIs are made into QR codes with qrencode and shown on a
# private Xvfb; `qr scan` through the built back end must print the expected record.
# Each valid account is then written with `otp put` to the simulated key, and `otp calc`
# must give the codes oathtool computes from the same secret (oathtool reads the moment
# with an explicit +0800 offset, the UTC+8 base of `otp calc`). One case also goes
# through the screen twin of --simulate (QZ_SIM_SCREEN).
#   xvfb_scan.sh BACKEND QZ_XSHOW
set -euo pipefail
backend=$1 xshow=$2
for tool in Xvfb qrencode oathtool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
tmp=$(mktemp -d)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

export QZ_SIM_CLOCK=instant # the simulated key need not wait for real
size=1280x800
Xvfb -displayfd 3 -screen 0 ${size}x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xpid=$!
for _ in $(seq 200); do grep -q . "$tmp/display" 2>/dev/null && break; sleep 0.05; done
grep -q . "$tmp/display" || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$tmp/display")

RFC=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ                       # "12345678901234567890"
RFC_HEX=3132333435363738393031323334353637383930
RFC32=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA # 32-byte key, padding left out
RFC32_HEX=3132333435363738393031323334353637383930313233343536373839303132
K16=AAAQEAYEAUDAOCAJBIFQYDIOB4                             # 26 characters: one retry
K16_HEX=000102030405060708090A0B0C0D0E0F
LOW=r4xewgu4pu7g6wql
LOW_HEX=8F2E4B1A9C7D3E6F5A0B

account() { # TYPE HEADER HEX ISSUER ALGORITHM DIGITS PERIOD
  printf "{'SW': '9000', 'INFO': '', 'DATA': {'type': '%s', 'header': '%s', 'secret': '%s', 'issuer': '%s', 'algorithm': '%s', 'digits': '%s', 'period': '%s'}}" "$@"
}
failed() { printf "{'SW': '80900000', 'INFO': '%s', 'DATA': ''}" "$1"; }

# Cases: name, URIs shown (separated by " | "), expected record.
names=() uris=() wants=()
add() { names+=("$1"); uris+=("$2"); wants+=("$3"); }
add "totp sha1/6/30, RFC 6238 secret" "otpauth://totp/rfc6238?secret=$RFC&algorithm=SHA1&digits=6&period=30" \
  "$(account TOTP '' $RFC_HEX '' SHA1 6 30)"
add "totp sha256/8/60, unpadded" "otpauth://totp/Ex:wide?secret=$RFC32&issuer=Ex&algorithm=SHA256&digits=8&period=60" \
  "$(account TOTP wide $RFC32_HEX Ex SHA256 8 60)"
add "hotp" "otpauth://hotp/Bank:bob?secret=$RFC&issuer=Bank&counter=0" "$(account HOTP bob $RFC_HEX Bank SHA1 6 30)"
add "26-character secret" "otpauth://totp/Pad:p?secret=$K16&issuer=Pad" "$(account TOTP p $K16_HEX Pad SHA1 6 30)"
add "lower-case secret" "otpauth://totp/Low:l?secret=$LOW&issuer=Low&algorithm=sha256" \
  "$(account TOTP l $LOW_HEX Low SHA256 6 30)"
add "issuer and ACME:alice label" "otpauth://totp/ACME:alice?secret=$RFC&issuer=ACME" \
  "$(account TOTP alice $RFC_HEX ACME SHA1 6 30)"
add "percent-encoded label" "otpauth://totp/AT%26T%3Acarol%40example.com?issuer=AT%26T&secret=$RFC" \
  "$(account TOTP carol@example.com $RFC_HEX 'AT&T' SHA1 6 30)"
add "fragment overrides digits" "otpauth://totp/F:f?secret=$RFC&issuer=F&digits=6#digits=8" \
  "$(account TOTP f $RFC_HEX F SHA1 8 30)"
add "raw UTF-8 label" "otpauth://totp/Café:zoë?secret=$RFC&issuer=Café" "$(account TOTP zoë $RFC_HEX Café SHA1 6 30)"
add "two identical codes" "otpauth://totp/T:t?secret=$RFC&issuer=T | otpauth://totp/T:t?secret=$RFC&issuer=T" \
  "$(failed 'Scan to multiple valid QR codes')"
add "one valid, one invalid" "otpauth://totp/V:v?secret=$RFC&issuer=V | otpauth://totp/I:i?secret=NOT-BASE32&issuer=I" \
  "$(account TOTP v $RFC_HEX V SHA1 6 30)"
add "bad secret" "otpauth://totp/B:b?secret=ABCDEFGHI&issuer=B" "$(failed 'No valid QR code scanned')"
add "empty screen" "" "$(failed 'No valid QR code scanned')"

# Draws the codes of one case side by side; with --pgm FILE writes a picture instead.
show() { # URIS [--pgm FILE]
  local list=$1 i=0 x=40 args=()
  shift
  if [ -n "$list" ]; then
    while IFS= read -r uri; do
      qrencode -t ASCII -m 4 -o "$tmp/code$i.txt" -- "$uri"
      args+=("$tmp/code$i.txt@$x,60,5")
      x=$((x + 600)) i=$((i + 1))
    done < <(sed 's/ | /\n/g' <<<"$list")
  fi
  "$xshow" "$size" "$@" "${args[@]}"
}
scan() { printf 'qr scan\nexit\n' | "$@" 2>>"$tmp/err" | grep -v '^$' | head -1; }

fail=0 codes=0
check() { # NAME GOT WANT
  [ "$2" = "$3" ] && return 0
  printf 'FAIL %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
  fail=1
  return 1
}

# The codes of one account from the simulated key and from oathtool must agree.
peer_check() { # RECORD
  local rec=$1 type hex alg digits period
  read -r type hex alg digits period < <(sed -nE "s/.*'type': '([A-Z]+)'.*'secret': '([0-9A-F]*)'.*'algorithm': '([A-Z0-9]+)', 'digits': '([0-9]+)', 'period': '([0-9]+)'.*/\1 \2 \3 \4 \5/p" <<<"$rec")
  local t=${type,,} a=${alg,,}
  local lines=("otp put -s 0 -k $hex -a $a -t $t -d $digits -n 5152") peers=("")
  if [ "$t" = hotp ]; then
    for c in 0 1 2; do lines+=("otp calc -s 0 -t hotp -n 5152"); peers+=("--hotp -d $digits -c $c $hex"); done
  else
    for m in "2020-02-02 00:02:00" "2033-05-18 11:33:20"; do
      lines+=("otp calc -s 0 -t totp -n 5152 -p $period -c '$m'")
      peers+=("--totp=$a -d $digits -s $period -N '$m +0800' $hex")
    done
  fi
  mapfile -t got < <(printf '%s\n' "${lines[@]}" exit | "$backend" --simulate 2>>"$tmp/err" | grep -v '^$')
  check "otp put $type $hex" "${got[0]:-}" "{'SW': '9000'}" || return 0
  for i in $(seq 1 $((${#lines[@]} - 1))); do
    local ours theirs
    ours=$(sed -nE "s/^\{'SW': '9000', 'INFO': '([0-9A-F]*)'\}$/\1/p" <<<"${got[$i]:-}" | sed -E 's/3([0-9])/\1/g')
    theirs=$(eval "oathtool ${peers[$i]}")
    codes=$((codes + 1))
    check "${lines[$i]} ($hex)" "$ours" "$theirs" || true
  done
}

for i in "${!names[@]}"; do
  show "${uris[$i]}"
  got=$(scan "$backend")
  if check "${names[$i]}" "$got" "${wants[$i]}" && [[ "$got" == *"'SW': '9000'"* ]]; then
    peer_check "$got"
  fi
done

check "no display" "$(DISPLAY=:4999 scan "$backend")" "$(failed 'Screen capture failed: no X display could be opened at :4999')" || true
check "DISPLAY not set" "$(env -u DISPLAY "$backend" <<<'qr scan' 2>>"$tmp/err" | grep -v '^$' | head -1)" \
  "$(failed 'Screen capture failed: no X display (DISPLAY is not set)')" || true

# The screen twin of --simulate reads a picture file.
show "${uris[5]}" --pgm "$tmp/screen.pgm"
check "simulated screen" "$(QZ_SIM_SCREEN=$tmp/screen.pgm scan "$backend" --simulate)" "${wants[5]}" || true
check "simulated, no screen" "$(env -u QZ_SIM_SCREEN "$backend" --simulate <<<'qr scan' 2>>"$tmp/err" | grep -v '^$' | head -1)" \
  "$(failed 'Screen capture failed: no screen (QZ_SIM_SCREEN is not set)')" || true

echo "qr scan under Xvfb: ${#names[@]} screens scanned, $codes codes compared with oathtool"
[ $fail -eq 0 ] || { cat "$tmp/err"; exit 1; }
