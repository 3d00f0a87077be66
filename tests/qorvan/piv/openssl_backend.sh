#!/usr/bin/env bash
# PIV through the built back end on its simulated key, checked by the openssl tool:
#  - generate-key + generate-certificate + export-certificate (RSA 1024/2048, P-256, P-384):
#    `openssl verify` accepts the certificate and its public key is generate-key's;
#  - generate-csr: `openssl req -verify` accepts the request;
#  - keys made by `openssl genpkey`, imported as PEM (plain, encrypted, traditional),
#    PKCS#8 (plain, encrypted), DER and PKCS#12: certificates made on the card verify
#    with the key's public half;
#  - a chain imported (root, leaf, intermediate) gives its leaf back byte for byte.
# Usage: openssl_backend.sh BACKEND
set -euo pipefail
be=$1
d=$(mktemp -d /tmp/Piv.E2E.XXXXXX)   # mixed case: file arguments keep their case
trap 'rm -rf "$d"' EXIT
st=$d/state.json
K=010203040506070801020304050607080102030405060708
A="-p 123456 -k $K"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs command lines in one back end; every record must say 9000.
run() {
    local out
    out=$(printf '%s\n' "$@" exit | QZ_SIM_CLOCK=instant "$be" --simulate "$st" 2>&1)
    if grep "'SW'" <<<"$out" | grep -qv "'SW': '9000'"; then
        printf '%s\n' "$@" >&2
        fail "a command did not succeed: $out"
    fi
    grep -q "'SW'" <<<"$out" || fail "no record: $out"
}

same_pub() { # certificate, public key file
    cmp -s <(openssl x509 -in "$1" -noout -pubkey | openssl pkey -pubin -outform DER) \
           <(openssl pkey -pubin -in "$2" -outform DER) || fail "$1 does not hold the key of $2"
}

for algo in RSA1024 RSA2048 ECCP256 ECCP384; do
    run "piv generate-key 9a $d/Pub_$algo.pem -a $algo $A" \
        "piv generate-certificate 9a $d/Pub_$algo.pem -s gen-$algo $A" \
        "piv export-certificate 9a $d/Cert_$algo.pem"
    openssl verify -CAfile "$d/Cert_$algo.pem" "$d/Cert_$algo.pem" >/dev/null || fail "verify $algo"
    same_pub "$d/Cert_$algo.pem" "$d/Pub_$algo.pem"
    run "piv generate-csr 9a $d/Pub_$algo.pem $d/Req_$algo.csr -s req-$algo -p 123456"
    openssl req -in "$d/Req_$algo.csr" -verify -noout >/dev/null 2>&1 || fail "req -verify $algo"
done

# Imported keys, every accepted file form.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$d/ec.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$d/rsa.pem" 2>/dev/null
openssl pkey -in "$d/ec.pem" -aes256 -passout pass:secret1 -out "$d/ec_enc.pem"
openssl pkey -in "$d/rsa.pem" -traditional -out "$d/rsa_trad.pem"
openssl pkey -in "$d/rsa.pem" -traditional -aes256 -passout pass:secret1 -out "$d/rsa_trad_enc.pem"
openssl pkcs8 -topk8 -nocrypt -in "$d/ec.pem" -out "$d/ec_p8.pem"
openssl pkcs8 -topk8 -in "$d/rsa.pem" -passout pass:secret1 -out "$d/rsa_p8_enc.pem"
openssl pkey -in "$d/ec.pem" -outform DER -out "$d/ec.der"
openssl pkcs8 -topk8 -in "$d/rsa.pem" -outform DER -passout pass:secret1 -out "$d/rsa_enc.der"
openssl req -x509 -new -key "$d/rsa.pem" -subj /CN=p12 -days 1 -out "$d/p12cert.pem"
openssl pkcs12 -export -inkey "$d/rsa.pem" -in "$d/p12cert.pem" -passout pass:secret1 -out "$d/rsa.p12"
openssl pkey -in "$d/ec.pem" -pubout -out "$d/ec_pub.pem"
openssl pkey -in "$d/rsa.pem" -pubout -out "$d/rsa_pub.pem"
for f in ec.pem:ec: ec_enc.pem:ec:secret1 ec_p8.pem:ec: ec.der:ec: rsa_trad.pem:rsa: rsa_trad_enc.pem:rsa:secret1 \
         rsa_p8_enc.pem:rsa:secret1 rsa_enc.der:rsa:secret1 rsa.p12:rsa:secret1; do
    IFS=: read -r file kind pw <<<"$f"
    w=""; [ -n "$pw" ] && w="-w $pw"
    run "piv import-key 9c $d/$file $A $w" \
        "piv generate-certificate 9c $d/${kind}_pub.pem -s imported $A" \
        "piv export-certificate 9c $d/imp_$file.crt"
    openssl verify -CAfile "$d/imp_$file.crt" "$d/imp_$file.crt" >/dev/null || fail "verify imported $file"
    same_pub "$d/imp_$file.crt" "$d/${kind}_pub.pem"
done

# A chain: the leaf comes back byte for byte, in PEM and in DER.
openssl req -x509 -new -key "$d/ec.pem" -subj /CN=Root -days 2 -out "$d/root.pem"
openssl req -new -key "$d/rsa.pem" -subj /CN=Mid -out "$d/mid.csr"
openssl x509 -req -in "$d/mid.csr" -CA "$d/root.pem" -CAkey "$d/ec.pem" -days 2 -out "$d/mid.pem" 2>/dev/null
openssl req -new -key "$d/ec.pem" -subj /CN=Leaf -out "$d/leaf.csr"
openssl x509 -req -in "$d/leaf.csr" -CA "$d/mid.pem" -CAkey "$d/rsa.pem" -days 2 -out "$d/leaf.pem" 2>/dev/null
cat "$d/root.pem" "$d/leaf.pem" "$d/mid.pem" >"$d/Chain.pem"
run "piv import-certificate 9d $d/Chain.pem $A" \
    "piv export-certificate 9d $d/back.pem" \
    "piv export-certificate 9d $d/back.der -f der"
cmp -s "$d/leaf.pem" "$d/back.pem" || fail "the leaf did not come back as it was (PEM)"
cmp -s <(openssl x509 -in "$d/leaf.pem" -outform DER) "$d/back.der" || fail "the leaf did not come back (DER)"
echo "piv openssl checks passed"
