// Statement builders for each format, on the test PKI of builder.hpp.
#pragma once

#include <openssl/core_names.h>

#include "builder.hpp"

namespace qzfido2::attestation::test {

/// Knobs of a packed statement.
struct PackedOpts {
    CertSpec leaf = packed_leaf_spec();  ///< the attestation certificate
    KeyType att_key = KeyType::P256;     ///< the attestation key
    int64_t alg = -7;                    ///< the statement's "alg"
    bool self = false;                   ///< self attestation (no x5c)
};

inline Built build_packed(const PackedOpts& o, const TestPki& pki) {
    const auto cred = cose_of(shared_key(KeyType::P256, 1));
    Built b{cbor::Map{}, auth_data_for(*cred), Bytes(32, 0x5A), "packed"};
    const Bytes msg = cat(b.auth_data.raw, b.client_data_hash);
    if (o.self) {
        b.statement =
            cbor::Map{{"alg", o.alg}, {"sig", sign(shared_key(KeyType::P256, 1).get(), msg)}};
        return b;
    }
    const PkeyPtr key = shared_key(o.att_key, 2);
    const Cert leaf = make_cert(o.leaf, key, &pki.intermediate);
    b.statement = cbor::Map{{"alg", o.alg},
                            {"sig", sign(key.get(), msg)},
                            {"x5c", cbor::Array{leaf.der, pki.intermediate.der}}};
    return b;
}

/// The uncompressed point of an EC key.
inline Bytes point_of(const PkeyPtr& key) {
    Bytes out(133);  // the uncompressed point of P-521 at most
    size_t len = 0;
    check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                          out.size(), &len) == 1,
          "point");
    out.resize(len);
    return out;
}

/// Knobs of a fido-u2f statement.
struct U2fOpts {
    KeyType att_key = KeyType::P256;  ///< the attestation certificate's key
    bool second_cert = false;         ///< x5c with two certificates
};

inline Built build_u2f(const U2fOpts& o, const TestPki& pki) {
    const PkeyPtr cred_key = shared_key(KeyType::P256, 1);
    const auto cred = cose_of(cred_key);
    Built b{cbor::Map{}, auth_data_for(*cred, Bytes(16, 0)), Bytes(32, 0x5A), "fido-u2f"};
    const PkeyPtr key = shared_key(o.att_key, 3);
    CertSpec spec;
    spec.subject = {{"CN", "U2F Test Attestation"}};
    const Cert leaf = make_cert(spec, key, &pki.intermediate);
    Bytes msg{0x00};
    msg = cat(msg, b.auth_data.rp_id_hash);
    msg = cat(msg, b.client_data_hash);
    msg = cat(msg, b.auth_data.credential_data->credential_id);
    msg = cat(msg, point_of(cred_key));
    cbor::Array x5c{leaf.der};
    if (o.second_cert) x5c.emplace_back(pki.intermediate.der);
    b.statement = cbor::Map{{"sig", sign(key.get(), msg)}, {"x5c", x5c}};
    return b;
}

/// Knobs of an apple statement.
struct AppleOpts {
    bool key_matches = true;     ///< the certificate key is the credential key
    bool with_extension = true;  ///< the nonce extension is there
    Bytes header = {0x30, 0x24, 0xA1, 0x22, 0x04, 0x20};  ///< the DER around the nonce
    int64_t cred_alg = -7;  ///< the credential key's COSE algorithm (its key stays P-256)
};

inline Built build_apple(const AppleOpts& o, const TestPki& pki) {
    const PkeyPtr cred_key = shared_key(KeyType::P256, 4);
    cbor::Map cred = cose_of(cred_key)->map();
    for (auto& [k, v] : cred)
        if (k == cbor::Value(3)) v = o.cred_alg;
    Built b{cbor::Map{}, auth_data_for(*cose::CoseKey::parse(cred)), Bytes(32, 0x5A), "apple"};
    CertSpec spec;
    spec.subject = {{"CN", "Test Credential Certificate"}, {"O", "Test"}};
    spec.ca = false;
    if (o.with_extension)
        spec.raw.emplace_back("1.2.840.113635.100.8.2",
                              cat(o.header, sha256(cat(b.auth_data.raw, b.client_data_hash))),
                              false);
    const Cert leaf =
        make_cert(spec, o.key_matches ? cred_key : shared_key(KeyType::P256, 5), &pki.intermediate);
    b.statement = cbor::Map{{"alg", -7}, {"x5c", cbor::Array{leaf.der, pki.intermediate.der}}};
    return b;
}

/// Knobs of a SafetyNet-like statement.
struct SafetynetOpts {
    std::string alg = "RS256";              ///< the JWS algorithm
    std::string cts = "true";               ///< "ctsProfileMatch" JSON value; "" leaves it out
    bool url_safe = false;                  ///< encode x5c and nonce URL-safe (wrong)
    std::string cn = "attest.android.com";  ///< the leaf's common name
    bool empty_x5c = false;                 ///< header x5c []
    std::string extra_part;                 ///< appended as a fourth JWS part when not empty
};

/// URL-safe base64 of a standard base64 text.
inline std::string to_url_safe(std::string s) {
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

/// An ECDSA DER signature as r ‖ s (32 bytes each).
inline Bytes raw_ecdsa(const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    check(sig != nullptr, "ecdsa sig");
    Bytes out(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

inline Built build_safetynet(const SafetynetOpts& o, const TestPki& pki) {
    const auto cred = cose_of(shared_key(KeyType::P256, 1));
    Built b{cbor::Map{}, auth_data_for(*cred), Bytes(32, 0x5A), "android-safetynet"};
    const PkeyPtr key = shared_key(o.alg == "ES256" ? KeyType::P256 : KeyType::RSA2048, 6);
    CertSpec spec;
    spec.subject = {{"C", "US"}, {"O", "Test"}, {"CN", o.cn}};
    spec.ca = false;
    const Cert leaf = make_cert(spec, key, &pki.intermediate);
    auto enc = [&](std::span<const uint8_t> d) {
        return o.url_safe ? to_url_safe(b64(d)) : b64(d);
    };
    std::string header = "{\"alg\":\"" + o.alg + "\",\"x5c\":[";
    if (!o.empty_x5c) header += "\"" + enc(leaf.der) + "\",\"" + enc(pki.intermediate.der) + "\"";
    header += "]}";
    std::string payload = "{\"nonce\":\"" + enc(sha256(cat(b.auth_data.raw, b.client_data_hash))) +
                          "\",\"timestampMs\":1765700000000,\"apkPackageName\":"
                          "\"com.google.android.gms\",\"basicIntegrity\":true";
    if (!o.cts.empty()) payload += ",\"ctsProfileMatch\":" + o.cts;
    payload += "}";
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const std::string signed_part =
        websafe_encode(bytes(header)) + "." + websafe_encode(bytes(payload));
    Bytes sig = sign(key.get(), bytes(signed_part));
    if (o.alg == "ES256") sig = raw_ecdsa(sig);
    std::string jws = signed_part + "." + websafe_encode(sig);
    if (!o.extra_part.empty()) jws += "." + o.extra_part;
    b.statement = cbor::Map{{"ver", "19"}, {"response", bytes(jws)}};
    return b;
}

/// A TPM public area for `key` (P-256 or RSA), signing key, nameAlg SHA-256.
inline Bytes pub_area_for(const PkeyPtr& key) {
    const Bytes attrs =
        be(0x00040072, 4);  // fixedTPM fixedParent sensitiveDataOrigin userWithAuth sign
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes mod(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, mod.data());
        BN_free(n);
        Bytes a = cat(cat(be(0x0001, 2), be(0x000B, 2)), attrs);
        a = cat(a, tpm2b(Bytes(32, 0x9D)));  // authPolicy: a SHA-256 policy digest
        a = cat(a, cat(cat(be(0x0010, 2), be(0x0010, 2)), cat(be(2048, 2), be(0, 4))));
        return cat(a, tpm2b(mod));
    }
    const Bytes point = point_of(key);
    const size_t size = (point.size() - 1) / 2;  // 32 (P-256), 48 (P-384), 66 (P-521)
    const uint16_t curve = size == 32 ? 0x0003 : size == 48 ? 0x0004 : 0x0005;
    Bytes a = cat(cat(be(0x0023, 2), be(0x000B, 2)), attrs);
    a = cat(a, tpm2b(Bytes(32, 0x9D)));  // authPolicy: a SHA-256 policy digest
    a = cat(a, cat(cat(be(0x0010, 2), be(0x0010, 2)), cat(be(curve, 2), be(0x0010, 2))));
    a = cat(a, tpm2b(std::span(point).subspan(1, size)));
    return cat(a, tpm2b(std::span(point).subspan(1 + size, size)));
}

/// A TPMS_ATTEST certifying an object named `name` with extraData `extra`.
inline Bytes cert_info_for(std::span<const uint8_t> extra, std::span<const uint8_t> name,
                           uint8_t safe = 1) {
    Bytes c = cat(be(0xFF544347, 4), be(0x8017, 2));
    c = cat(c, tpm2b(cat(be(0x000B, 2), Bytes(32, 0x11))));  // qualifiedSigner
    c = cat(c, tpm2b(extra));
    c = cat(c, be(123456, 8));
    c = cat(c, cat(be(3, 4), be(1, 4)));
    c.push_back(safe);
    c = cat(c, be(0x0001000200030004, 8));
    c = cat(c, tpm2b(name));
    return cat(c, tpm2b(cat(be(0x000B, 2), Bytes(32, 0x22))));
}

/// The AIK certificate spec of WebAuthn §8.3.1.
inline CertSpec aik_spec() {
    CertSpec s;
    s.ca = false;
    s.subject_alt_name = "DNS:tpm.example";
    s.ext_key_usage = "2.23.133.8.3";
    s.raw.emplace_back("1.3.6.1.4.1.45724.1.1.4", aaguid_ext(), false);
    return s;
}

/// Knobs of a TPM statement.
struct TpmOpts {
    KeyType cred = KeyType::P256;  ///< the credential key (P256, P384, P521 or RSA2048)
    CertSpec aik = aik_spec();     ///< the AIK certificate
    int64_t alg = -257;            ///< the statement's "alg" (the AIK is RSA)
};

inline Built build_tpm(const TpmOpts& o, const TestPki& pki) {
    const PkeyPtr cred_key = shared_key(o.cred, 7);
    const auto cred = cose_of(cred_key, o.cred == KeyType::RSA2048 ? -257
                                        : o.cred == KeyType::P384  ? -35
                                        : o.cred == KeyType::P521  ? -36
                                                                   : -7);
    Built b{cbor::Map{}, auth_data_for(*cred), Bytes(32, 0x5A), "tpm"};
    const Bytes pub = pub_area_for(cred_key);
    const Bytes name = cat(be(0x000B, 2), sha256(pub));
    // extraData is hashed with the hash of "alg" (SHA-1 for RS1, SHA-384 for RS384, ...).
    const AlgSig how = alg_sig(o.alg);
    const char* md = how.md;
    const Bytes info = cert_info_for(digest(md, cat(b.auth_data.raw, b.client_data_hash)), name);
    const PkeyPtr aik = shared_key(KeyType::RSA2048, 8);
    const Cert leaf = make_cert(o.aik, aik, &pki.intermediate);
    b.statement = cbor::Map{{"ver", "2.0"},
                            {"alg", o.alg},
                            {"x5c", cbor::Array{leaf.der, pki.intermediate.der}},
                            {"sig", sign(aik.get(), info, md, how.pss)},
                            {"certInfo", info},
                            {"pubArea", pub}};
    return b;
}

}  // namespace qzfido2::attestation::test
