#!/usr/bin/env bash
# Containers pskc-utils cannot write, made with the openssl command line: AES-192/256,
# HMAC-SHA256 MACs, PBKDF2 with an HMAC-SHA256 PRF, arbitrary padding bytes, tampered MACs
# and ciphertexts, encrypted integer data, a signed container, and the ones the seed library must refuse (DOCTYPE
# with entities, a huge iteration count, no MAC method, RSA key transport, bad padding).
# Each is read through the built back end with `batch seed`.
#   openssl_containers.sh BACKEND
set -euo pipefail
backend=$1
command -v openssl >/dev/null || { echo "openssl is missing"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hex2bin() { printf '%b' "$(sed 's/../\\x&/g' <<<"$1")"; }
b64() { base64 -w0; }
# enc KEYHEX PLAINHEX [FILLHEX]: base64 of IV||AES-CBC(plain + padding); the padding bytes
# are FILLHEX (default: random), the last one the pad length (XML Encryption padding).
enc() {
  local key=$1 plain=$2 fill=${3:-} iv pad padhex="" i
  pad=$((16 - ${#plain} / 2 % 16))
  for ((i = 1; i < pad; i++)); do padhex+=${fill:-$(openssl rand -hex 1)}; done
  padhex+=$(printf %02x "$pad")
  [ -n "${4:-}" ] && padhex=${padhex:0:-2}$4  # a wrong final padding byte
  iv=$(openssl rand -hex 16)
  { hex2bin "$iv"; hex2bin "$plain$padhex" | openssl enc -aes-$((${#key} * 4))-cbc -K "$key" -iv "$iv" -nopad; } | b64
}
# mac DIGEST KEYHEX B64: base64 HMAC of the decoded B64.
mac() { base64 -d <<<"$3" | openssl dgst -"$1" -mac HMAC -macopt hexkey:"$2" -binary | b64; }

NS='xmlns:pskc="urn:ietf:params:xml:ns:keyprov:pskc" xmlns:xenc="http://www.w3.org/2001/04/xmlenc#" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" xmlns:xenc11="http://www.w3.org/2009/xmlenc11#"'
XENC=http://www.w3.org/2001/04/xmlenc
# encval ALG B64: an EncryptedValue-like body.
encval() { echo "<xenc:EncryptionMethod Algorithm=\"$XENC#$1\"/><xenc:CipherData><xenc:CipherValue>$2</xenc:CipherValue></xenc:CipherData>"; }
# package SERIAL ALGO SECRET-XML [PERIOD] [MORE-DATA-XML]
package() {
  local ti=""
  [ -n "${4:-}" ] && ti="<pskc:TimeInterval><pskc:PlainValue>$4</pskc:PlainValue></pskc:TimeInterval>"
  echo "<pskc:KeyPackage><pskc:DeviceInfo><pskc:SerialNo>$1</pskc:SerialNo></pskc:DeviceInfo><pskc:Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:$2\"><pskc:AlgorithmParameters><pskc:ResponseFormat Length=\"8\"/></pskc:AlgorithmParameters><pskc:Data><pskc:Secret>$3</pskc:Secret>$ti${5:-}</pskc:Data></pskc:Key></pskc:KeyPackage>"
}
# secret ALG KEYHEX MACDIGEST MACKEYHEX PLAINHEX [FILLHEX]: encrypted secret with its MAC.
secret() {
  local c; c=$(enc "$2" "$5" "${6:-}")
  echo "<pskc:EncryptedValue>$(encval "$1" "$c")</pskc:EncryptedValue><pskc:ValueMAC>$(mac "$3" "$4" "$c")</pskc:ValueMAC>"
}
# macmethod URI ALG KEYHEX MACKEYHEX [FILLHEX] [LASTPAD]
macmethod() {
  echo "<pskc:MACMethod Algorithm=\"$1\"><pskc:MACKey>$(encval "$2" "$(enc "$3" "$4" "${5:-}" "${6:-}")")</pskc:MACKey></pskc:MACMethod>"
}
container() { echo "<?xml version=\"1.0\" encoding=\"UTF-8\"?><pskc:KeyContainer $NS Version=\"1.0\">$*</pskc:KeyContainer>"; }

S1=3132333435363738393031323334353637383930
S2=a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90
SHA256=http://www.w3.org/2001/04/xmldsig-more#hmac-sha256
SHA1=http://www.w3.org/2000/09/xmldsig#hmac-sha1
K256=$(openssl rand -hex 32) MK=$(openssl rand -hex 32)
hex2bin "$K256" >"$tmp/K256.bin"
openssl rand 32 >"$tmp/Wrong.bin"
ACC1="{'type': 'HOTP', 'hash': 'SHA1', 'name': 'A-1', 'key': '${S1^^}', 'digits': '8', 'period': '0'}"
ACC2="{'type': 'TOTP', 'hash': 'SHA1', 'name': 'A-2', 'key': '${S2^^}', 'digits': '8', 'period': '60'}"
OK2="{'SW': '9000', 'DATA': [$ACC1, $ACC2]}"
OK1="{'SW': '9000', 'DATA': [$ACC1]}"
INIT="{'SW': '80900000', 'INFO': 'Init seed file error'}"

names=() lines=() wants=()
add() { # NAME XML BACKEND-ARGS EXPECTED
  printf '%s' "$2" >"$tmp/$1.xml"
  names+=("$1") lines+=("batch seed -s $tmp/$1.xml $3") wants+=("$4")
}

# AES-256 and HMAC-SHA256, padding bytes that are neither zero nor the pad length.
mm=$(macmethod $SHA256 aes256-cbc "$K256" "$MK" a5)
p1=$(package A-1 hotp "$(secret aes256-cbc "$K256" sha256 "$MK" $S1 a5)")
p2=$(package A-2 totp "$(secret aes256-cbc "$K256" sha256 "$MK" $S2)" 60)
add Aes256 "$(container "<pskc:EncryptionKey><ds:KeyName>Pre-shared-key</ds:KeyName></pskc:EncryptionKey>$mm$p1$p2")" "-b $tmp/K256.bin" "$OK2"
add WrongKey "$(cat "$tmp/Aes256.xml")" "-b $tmp/Wrong.bin" "$INIT"
# A signed container loads; its signature is not checked.
add Signed "$(container "<pskc:EncryptionKey/>$mm$p1$p2<ds:Signature><ds:SignedInfo/><ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature>")" "-b $tmp/K256.bin" "$OK2"
# A tampered MAC on the first value: the key check fails. A tampered ciphertext later: that
# record is left out.
bad_mac=$(sed -E 's#<pskc:ValueMAC>..#<pskc:ValueMAC>AA#' <<<"$p1")
add TamperedMac "$(container "<pskc:EncryptionKey/>$mm$bad_mac$p2")" "-b $tmp/K256.bin" "$INIT"
c=${p2#*<xenc:CipherValue>}
c=${c%%</xenc:CipherValue>*}
flip=A; [ "${c:20:1}" = A ] && flip=B
bad_ct=${p2/"$c"/"${c:0:20}$flip${c:21}"}
add TamperedCiphertext "$(container "<pskc:EncryptionKey/>$mm$p1$bad_ct")" "-b $tmp/K256.bin" "$OK1"
# No MAC method with CBC-encrypted values; a MAC key whose padding is wrong.
add NoMacMethod "$(container "<pskc:EncryptionKey/>$p1$p2")" "-b $tmp/K256.bin" "$INIT"
add BadPadding "$(container "<pskc:EncryptionKey/>$(macmethod $SHA256 aes256-cbc "$K256" "$MK" "" 11)$p1")" "-b $tmp/K256.bin" "$INIT"
# A secret of 65 bytes is left out, never cut.
long=$(package A-3 hotp "$(secret aes256-cbc "$K256" sha256 "$MK" "$(openssl rand -hex 65)")")
add LongSecret "$(container "<pskc:EncryptionKey/>$mm$p1$long")" "-b $tmp/K256.bin" "$OK1"

# Encrypted integer data (RFC 6030 §4.3.3) as OTP servers export it: the Counter of an HOTP
# key, Time and TimeInterval of TOTP keys, each a big-endian unsigned integer with its MAC.
# A TimeInterval whose MAC is wrong, or that is longer than 8 bytes, fails its record only.
# intval NAME HEX [MACKEYHEX]
intval() {
  local c; c=$(enc "$K256" "$2")
  echo "<pskc:$1><pskc:EncryptedValue>$(encval aes256-cbc "$c")</pskc:EncryptedValue><pskc:ValueMAC>$(mac sha256 "${3:-$MK}" "$c")</pskc:ValueMAC></pskc:$1>"
}
i1=$(package A-1 hotp "$(secret aes256-cbc "$K256" sha256 "$MK" $S1)" "" "$(intval Counter 00)")
i2=$(package A-2 totp "$(secret aes256-cbc "$K256" sha256 "$MK" $S2)" "" "$(intval Time 0000000003a4b2c1)$(intval TimeInterval 3c)")
i3=$(package A-3 totp "$(secret aes256-cbc "$K256" sha256 "$MK" $S2)" "" "$(intval TimeInterval 3c "$(openssl rand -hex 32)")")
i4=$(package A-4 totp "$(secret aes256-cbc "$K256" sha256 "$MK" $S2)" "" "$(intval TimeInterval 01000000000000003c)")
add EncryptedIntegers "$(container "<pskc:EncryptionKey/>$mm$i1$i2$i3$i4")" "-b $tmp/K256.bin" "$OK2"
# Only the integers encrypted: the key is still checked on them.
i5=$(package A-2 totp "<pskc:PlainValue>$(hex2bin $S2 | b64)</pskc:PlainValue>" "" "$(intval TimeInterval 3c)")
add EncryptedIntegerOnly "$(container "<pskc:EncryptionKey/>$mm$i5")" "-b $tmp/K256.bin" "{'SW': '9000', 'DATA': [$ACC2]}"
add EncryptedIntegerWrongKey "$(container "<pskc:EncryptionKey/>$mm$i5")" "-b $tmp/Wrong.bin" "$INIT"

# PBKDF2 with an HMAC-SHA256 PRF, AES-192 and an HMAC-SHA1 MAC.
pw='Ünïcode Pass'
salt=$(openssl rand -hex 16)
K192=$(openssl kdf -keylen 24 -kdfopt digest:SHA256 -kdfopt "pass:$pw" -kdfopt hexsalt:"$salt" -kdfopt iter:2000 PBKDF2 | tr -d ':' | tr 'A-F' 'a-f')
derived() { # ITERATIONS
  echo "<pskc:EncryptionKey><xenc11:DerivedKey><xenc11:KeyDerivationMethod Algorithm=\"http://www.rsasecurity.com/rsalabs/pkcs/schemas/pkcs-5v2-0#pbkdf2\"><xenc11:PBKDF2-params><Salt><Specified>$(hex2bin "$salt" | b64)</Specified></Salt><IterationCount>$1</IterationCount><KeyLength>24</KeyLength><PRF Algorithm=\"$SHA256\"/></xenc11:PBKDF2-params></xenc11:KeyDerivationMethod></xenc11:DerivedKey></pskc:EncryptionKey>"
}
MK1=$(openssl rand -hex 20)
body="$(macmethod $SHA1 aes192-cbc "$K192" "$MK1")$(package A-1 hotp "$(secret aes192-cbc "$K192" sha1 "$MK1" $S1)")$(package A-2 totp "$(secret aes192-cbc "$K192" sha1 "$MK1" $S2)" 60)"
add Pbkdf2Sha256 "$(container "$(derived 2000)$body")" "-p '$pw'" "$OK2"
add HugeIterations "$(container "$(derived 4000000000)$body")" "-p '$pw'" "$INIT"

# Refused outright: a DOCTYPE with entities, RSA key transport.
laughs='<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;"><!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;"><!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">]>'
add Doctype "<?xml version=\"1.0\"?>$laughs<pskc:KeyContainer $NS><pskc:KeyPackage><pskc:DeviceInfo><pskc:SerialNo>&lol4;</pskc:SerialNo></pskc:DeviceInfo></pskc:KeyPackage></pskc:KeyContainer>" "" "$INIT"
plain_pkg="<pskc:KeyPackage><pskc:DeviceInfo><pskc:SerialNo>&sn;</pskc:SerialNo></pskc:DeviceInfo><pskc:Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:hotp\"><pskc:Data><pskc:Secret><pskc:PlainValue>MTIz</pskc:PlainValue></pskc:Secret></pskc:Data></pskc:Key></pskc:KeyPackage>"
add DoctypeEntity "<?xml version=\"1.0\"?><!DOCTYPE pskc:KeyContainer [<!ENTITY sn \"A-1\">]><pskc:KeyContainer $NS>$plain_pkg</pskc:KeyContainer>" "" "$INIT"
add DoctypeExternal "<?xml version=\"1.0\"?><!DOCTYPE pskc:KeyContainer SYSTEM \"http://127.0.0.1:9/pskc.dtd\"><pskc:KeyContainer $NS>${plain_pkg/&sn;/A-1}</pskc:KeyContainer>" "" "$INIT"
add RsaTransport "$(container "<pskc:EncryptionKey><ds:X509Data><ds:X509Certificate>MIIB</ds:X509Certificate></ds:X509Data></pskc:EncryptionKey><pskc:KeyPackage><pskc:Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:hotp\"><pskc:Data><pskc:Secret><pskc:EncryptedValue><xenc:EncryptionMethod Algorithm=\"$XENC#rsa_1_5\"/><xenc:CipherData><xenc:CipherValue>AAAA</xenc:CipherValue></xenc:CipherData></pskc:EncryptedValue></pskc:Secret></pskc:Data></pskc:Key></pskc:KeyPackage>")" "" "$INIT"

printf '%s\n' "${lines[@]}" exit | "$backend" >"$tmp/out" 2>"$tmp/err"
mapfile -t records < <(grep -v '^$' "$tmp/out")
[ "${#records[@]}" -eq "${#lines[@]}" ] && [ ! -s "$tmp/err" ] || { echo "expected ${#lines[@]} records"; cat "$tmp/out" "$tmp/err"; exit 1; }
fail=0
for i in "${!lines[@]}"; do
  if [ "${records[$i]}" = "${wants[$i]}" ]; then
    echo "ok   ${names[$i]}"
  else
    echo "FAIL ${names[$i]}: ${records[$i]}"
    echo "     wanted ${wants[$i]}"
    fail=1
  fi
done
exit $fail
