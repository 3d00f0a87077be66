// The attestation checkers against statements built here with OpenSSL: each format verified,
// then one mutation per rule refused with its error kind. One file although just over 600
// lines: every format's mutation table runs through the one runner below and is read
// against the others'.
#include <gtest/gtest.h>

#include <functional>

#include "qzfido2/attestation.hpp"
#include "statements.hpp"

namespace qzfido2::attestation::test {
namespace {

/// "ok TYPE N" or "Kind: message".
std::string outcome(const Attestation& checker, const Built& b) {
    // A successful check becomes "ok", the attestation type and the length of the trust path, e.g.
    // "ok BASIC 2". A refusal becomes its kind and message. Any other exception leaves this
    // function and fails the test.
    try {
        const auto r = checker.verify(b.statement, b.auth_data, b.client_data_hash);
        return std::string("ok ") + to_string(r.attestation_type) + " " +
               std::to_string(r.trust_path.size());
    } catch (const InvalidAttestation& e) {
        return std::string(e.kind()) + ": " + e.what();
    } catch (const NotImplemented& e) { return std::string("NotImplemented: ") + e.what(); }
}

/// One case: how to change the options, how to change the built statement, and the outcome
/// the result must start with.
template <class Opts>
struct Case {
    // This name is shown by `SCOPED_TRACE`, so a failing row can be found inside the loop.
    const char* name;
    // This runs on default-built options before the statement is built. An empty function leaves
    // the defaults as they are.
    std::function<void(Opts&)> opts;
    // This runs on the finished statement, for changes the builder cannot express: removed keys,
    // altered bytes, a different client data hash.
    std::function<void(Built&)> post;
    // Only a prefix of the outcome is compared. "InvalidData: " therefore accepts any InvalidData
    // message, while a full message pins the exact text.
    std::string expected;
};

template <class Opts>
void run_table(const std::vector<Case<Opts>>& table, Built (*build)(const Opts&, const TestPki&),
               const Attestation& checker) {
    // Test PKI construction happens once per `Opts` type, because this is a function-local static
    // inside a template, and every row of a table reuses it.
    static const TestPki pki;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Opts o;
        if (c.opts) c.opts(o);
        Built b = build(o, pki);
        if (c.post) c.post(b);
        const std::string got = outcome(checker, b);
        // The full outcome is printed on failure, so a wrong message or a wrong error kind shows
        // in the log.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    }
}

// The lowest bit of the last byte of a byte-string entry is flipped. `at` throws if `key` is
// absent from the statement.
void flip_last(Built& b, const char* key) {
    Bytes v = b.statement.at(key).as_bytes();
    v.back() ^= 1;
    b.statement.set(key, v);
}

// The top bit of the middle byte is flipped. For a 10-byte value that is index 5.
Bytes flipped(Bytes v) {
    v[v.size() / 2] ^= 0x80;
    return v;
}

// The client data hash is changed after signing, so the signed message no longer matches the one
// the checker rebuilds.
void other_hash(Built& b) { b.client_data_hash[0] ^= 1; }

TEST(Packed, MutationsRefusedWithTheirErrors) {
    using O = PackedOpts;
    // Each call returns an options mutation that removes every subject entry with the given
    // attribute, e.g. `subject_without("C")` drops the country.
    auto subject_without = [](const char* field) {
        return [field](O& o) {
            std::erase_if(o.leaf.subject, [&](const auto& e) { return e.first == field; });
        };
    };
    // Rows before "signature" must verify; each later row breaks one rule. A full statement is
    // trusted through the leaf and its intermediate (trust path 2), a self statement through no
    // certificate (0).
    const std::vector<Case<O>> table{
        {"full", {}, {}, "ok BASIC 2"},
        {"self", [](O& o) { o.self = true; }, {}, "ok SELF 0"},
        {"empty x5c is self", [](O& o) { o.self = true; },
         [](Built& b) { b.statement.set("x5c", cbor::Array{}); }, "ok SELF 0"},
        {"RSA attestation key",
         [](O& o) { o.att_key = KeyType::RSA2048, o.alg = -257; },
         {},
         "ok BASIC 2"},
        {"no AAGUID extension", [](O& o) { o.leaf.raw.clear(); }, {}, "ok BASIC 2"},
        {"signature", {}, [](Built& b) { flip_last(b, "sig"); }, "InvalidSignature: "},
        {"client data", {}, other_hash, "InvalidSignature: "},
        {"self signature", [](O& o) { o.self = true; }, other_hash, "InvalidSignature: "},
        {"version 1",
         [](O& o) { o.leaf.version = X509_VERSION_1; },
         {},
         "InvalidData: Attestation certificate must use version 3!"},
        {"no basic constraints",
         [](O& o) { o.leaf.ca.reset(); },
         {},
         "InvalidData: Attestation certificate must have Basic Constraints!"},
        {"CA",
         [](O& o) { o.leaf.ca = true; },
         {},
         "InvalidData: Attestation certificate must have CA=false!"},
        {"no C", subject_without("C"), {}, "InvalidData: Subject must have C set!"},
        {"no O", subject_without("O"), {}, "InvalidData: Subject must have O set!"},
        {"no OU",
         subject_without("OU"),
         {},
         "InvalidData: Subject must have OU = \"Authenticator Attestation\"!"},
        {"OU lower case",
         [](O& o) { o.leaf.subject[2].second = "Authenticator attestation"; },
         {},
         "InvalidData: Subject must have OU = \"Authenticator Attestation\"!"},
        {"no CN", subject_without("CN"), {}, "InvalidData: Subject must have CN set!"},
        {"AAGUID critical",
         [](O& o) { std::get<2>(o.leaf.raw[0]) = true; },
         {},
         "InvalidData: AAGUID extension must not be marked as critical"},
        {"AAGUID differs",
         [](O& o) { std::get<1>(o.leaf.raw[0]) = aaguid_ext(Bytes(16, 0xAB)); },
         {},
         "InvalidData: AAGUID in Authenticator data does not match attestation certificate!"},
        {"AAGUID not an OCTET STRING",
         [](O& o) { std::get<1>(o.leaf.raw[0])[0] = 0x0C; },
         {},
         "InvalidData: AAGUID extension must be an OCTET STRING of 16 bytes!"},
        {"AAGUID with a trailing byte",
         [](O& o) { std::get<1>(o.leaf.raw[0]).push_back(0); },
         {},
         "InvalidData: AAGUID extension must be an OCTET STRING of 16 bytes!"},
        {"alg RS256 with an EC key",
         [](O& o) { o.alg = -257; },
         {},
         "InvalidData: Statement algorithm does not match the certificate key!"},
        {"alg ES256 with a P-384 key",
         [](O& o) { o.att_key = KeyType::P384; },
         {},
         "InvalidData: Statement algorithm does not match the certificate key!"},
        {"alg EdDSA with an EC key",
         [](O& o) { o.alg = -8; },
         {},
         "InvalidData: Statement algorithm does not match the certificate key!"},
        {"unknown alg",
         [](O& o) { o.alg = -9999; },
         {},
         "UnsupportedAlgorithm: Algorithm -9999 is not supported"},
        {"self with another alg",
         [](O& o) { o.self = true, o.alg = -257; },
         {},
         "InvalidData: Wrong algorithm of public key!"},
        {"ECDAA",
         {},
         [](Built& b) { b.statement.set("ecdaaKeyId", Bytes{1}); },
         "NotImplemented: ECDAA not implemented"},
        {"no sig",
         {},
         [](Built& b) {
             // The "sig" entry is removed from the map itself, not set to an empty value, so the
             // checker meets a missing key.
             std::erase_if(b.statement.as_map(),
                           [](auto& e) { return e.first == cbor::Value("sig"); });
         },
         "InvalidData: "},
        {"sig of wrong kind",
         {},
         [](Built& b) { b.statement.set("sig", "text"); },
         "InvalidData: "},
        {"undecodable certificate",
         {},
         [](Built& b) {
             // Five bytes that begin like a DER SEQUENCE but do not form a certificate, so parsing
             // fails inside x5c.
             b.statement.set("x5c", cbor::Array{Bytes{0x30, 0x03, 1, 2, 3}});
         },
         "InvalidData: Invalid certificate"},
        {"statement not a map", {}, [](Built& b) { b.statement = cbor::Array{}; }, "InvalidData: "},
    };
    // `build_packed` turns each row's options into a statement signed with keys from the shared
    // PKI.
    run_table<O>(table, build_packed, PackedAttestation());
}

// Each COSE algorithm is run three ways: as self attestation, as full attestation, and with its
// signature broken.
TEST(Packed, EveryCoseAlgorithmSelfAndFull) {
    static const TestPki pki;
    struct Row {
        const char* name;
        KeyType key;
        int64_t alg;
        // RSA rows that leave this at `RSA_PSS_SALTLEN_MAX` sign PSS with the largest salt, and
        // PS256 is tried both ways.
        int salt = RSA_PSS_SALTLEN_MAX;  ///< PSS salt length
    };
    const Row rows[] = {
        {"ES256", KeyType::P256, -7},
        {"ES384", KeyType::P384, -35},
        {"ES512", KeyType::P521, -36},
        {"EdDSA", KeyType::ED25519, -8},
        {"RS256", KeyType::RSA2048, -257},
        {"RS384", KeyType::RSA2048, -258},
        {"RS512", KeyType::RSA2048, -259},
        {"RS1", KeyType::RSA2048, -65535},
        {"PS256, salt of the hash length (RFC 8230)", KeyType::RSA2048, -37,
         RSA_PSS_SALTLEN_DIGEST},
        {"PS256, largest salt", KeyType::RSA2048, -37},
        {"PS384 (RFC 8230)", KeyType::RSA2048, -38, RSA_PSS_SALTLEN_DIGEST},
        {"PS512 (RFC 8230)", KeyType::RSA2048, -39, RSA_PSS_SALTLEN_DIGEST},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // One key serves as both the credential key (self) and the leaf certificate key (full), so
        // its type always matches `r.alg`.
        const PkeyPtr key = shared_key(r.key, 40);
        const AlgSig how = alg_sig(r.alg);
        // Self attestation: the credential key signs.
        Built self{cbor::Map{}, auth_data_for(*cose_of(key, r.alg)), Bytes(32, 0x5A), "packed"};
        // The signed message is the raw authenticator data followed by the client data hash.
        const Bytes msg = cat(self.auth_data.raw, self.client_data_hash);
        self.statement =
            cbor::Map{{"alg", r.alg}, {"sig", sign(key.get(), msg, how.md, how.pss, r.salt)}};
        EXPECT_EQ(outcome(PackedAttestation(), self), "ok SELF 0");
        // Full attestation: the same key in the attestation certificate.
        Built full = build_packed({}, pki);
        const Cert leaf = make_cert(packed_leaf_spec(), key, &pki.intermediate);
        // x5c lists the leaf first and then the intermediate, which gives the trust path of 2
        // expected below.
        full.statement =
            cbor::Map{{"alg", r.alg},
                      {"sig", sign(key.get(), cat(full.auth_data.raw, full.client_data_hash),
                                   how.md, how.pss, r.salt)},
                      {"x5c", cbor::Array{leaf.der, pki.intermediate.der}}};
        EXPECT_EQ(outcome(PackedAttestation(), full), "ok BASIC 2");
        // A bad signature is a bad signature, with a message.
        flip_last(full, "sig");
        EXPECT_EQ(outcome(PackedAttestation(), full),
                  "InvalidSignature: Signature does not verify with the attestation certificate "
                  "key!");
    }
}

TEST(Packed, UnsupportedAlgorithmIsItsOwnKind) {
    static const TestPki pki;
    // ES256K (-47, RFC 8812): a credential key the library has no class for.
    const PkeyPtr p256 = shared_key(KeyType::P256, 1);
    // In a COSE key, label 3 is the algorithm. Rewriting it to -47 keeps the P-256 key bytes but
    // names an algorithm with no key class.
    cbor::Map m = cose_of(p256)->map();
    for (auto& [k, v] : m)
        if (k == cbor::Value(3)) v = -47;
    Built self{cbor::Map{}, auth_data_for(cose::UnsupportedKey(m)), Bytes(32, 0x5A), "packed"};
    self.statement = cbor::Map{
        {"alg", -47}, {"sig", sign(p256.get(), cat(self.auth_data.raw, self.client_data_hash))}};
    EXPECT_EQ(outcome(PackedAttestation(), self),
              "UnsupportedAlgorithm: Algorithm -47 is not supported");
    Built full = build_packed({}, pki);
    // The same unsupported algorithm placed on a full statement gets the same error kind as on the
    // credential key.
    full.statement.set("alg", -47);
    EXPECT_EQ(outcome(PackedAttestation(), full),
              "UnsupportedAlgorithm: Algorithm -47 is not supported");
    // A known algorithm with a key of another type stays malformed input.
    full.statement.set("alg", -8);
    EXPECT_EQ(outcome(PackedAttestation(), full),
              "InvalidData: Statement algorithm does not match the certificate key!");
    // ES384 named over a P-256 certificate key.
    full.statement.set("alg", -35);
    EXPECT_EQ(outcome(PackedAttestation(), full),
              "InvalidData: Statement algorithm does not match the certificate key!");
}

// With x5c emptied, the attestation key's signature is checked against the credential key. Self
// attestation fails, and the message names the empty x5c.
TEST(Packed, EmptyX5cRefusalHasAMessage) {
    static const TestPki pki;
    // A full statement whose x5c was emptied: checked as self attestation, and refused with
    // a message that says so.
    Built b = build_packed({}, pki);
    b.statement.set("x5c", cbor::Array{});
    EXPECT_EQ(outcome(PackedAttestation(), b),
              "InvalidSignature: Self attestation (empty x5c): signature does not verify with "
              "the credential public key!");
    // `alg` and `sig` are kept while x5c is dropped altogether, to show that a missing x5c gives
    // the message without "(empty x5c)".
    const cbor::Value alg = b.statement.at("alg"), sig = b.statement.at("sig");
    b.statement = cbor::Map{{"alg", alg}, {"sig", sig}};
    EXPECT_EQ(outcome(PackedAttestation(), b),
              "InvalidSignature: Self attestation: signature does not verify with the "
              "credential public key!");
}
// Here "valid" has a trust path of 1, and "two certificates" shows that x5c must hold exactly one
// certificate.
TEST(FidoU2F, MutationsRefusedWithTheirErrors) {
    using O = U2fOpts;
    // The authenticator data is rebuilt with the same RP ID hash, flags, counter and credential
    // ID, but a zero AAGUID and the given COSE key. COSE labels 1, 3 and -1 give key type,
    // algorithm and curve, and -2 and -3 give the x and y coordinates.
    auto with_key = [](cbor::Map key) {
        return [key](Built& b) {
            b.auth_data = ctap2::AuthenticatorData::create(
                b.auth_data.rp_id_hash, b.auth_data.flags, b.auth_data.counter,
                ctap2::AttestedCredentialData::create(
                    Bytes(16, 0), b.auth_data.credential_data->credential_id, key));
        };
    };
    const std::vector<Case<O>> table{
        {"valid", {}, {}, "ok BASIC 1"},
        {"two certificates",
         [](O& o) { o.second_cert = true; },
         {},
         "InvalidData: FIDO U2F attestation requires exactly one certificate!"},
        {"RSA certificate", [](O& o) { o.att_key = KeyType::RSA2048; }, {}, "InvalidData: "},
        {"P-384 certificate", [](O& o) { o.att_key = KeyType::P384; }, {}, "InvalidData: "},
        {"signature", {}, [](Built& b) { flip_last(b, "sig"); }, "InvalidSignature: "},
        {"client data", {}, other_hash, "InvalidSignature: "},
        {"RP ID hash is the application parameter",
         {},
         [](Built& b) {
             // Both the first byte of the RP ID hash and the counter (now 7) are changed. The U2F
             // signed data includes the RP ID hash as its application parameter, and the expected
             // result is InvalidSignature.
             auto rp = b.auth_data.rp_id_hash;
             rp[0] ^= 1;
             b.auth_data = ctap2::AuthenticatorData::create(rp, b.auth_data.flags, 7,
                                                            b.auth_data.credential_data);
         },
         "InvalidSignature: "},
        {"short x coordinate",
         {},
         with_key(cbor::Map{{1, 2}, {3, -7}, {-1, 1}, {-2, Bytes(31, 1)}, {-3, Bytes(32, 1)}}),
         "InvalidData: FIDO U2F public key coordinates must be 32 bytes!"},
        {"long y coordinate",
         {},
         with_key(cbor::Map{{1, 2}, {3, -7}, {-1, 1}, {-2, Bytes(32, 1)}, {-3, Bytes(33, 1)}}),
         "InvalidData: FIDO U2F public key coordinates must be 32 bytes!"},
        {"no x5c",
         {},
         [](Built& b) {
             // The statement keeps a signature but has no x5c at all.
             b.statement = cbor::Map{{"sig", Bytes{1}}};
         },
         "InvalidData: "},
    };
    run_table<O>(table, build_u2f, FidoU2FAttestation());
}

// `verify_signature` is called directly with the pieces of a valid U2F statement, and the
// credential point is rebuilt from the same seeded P-256 key.
TEST(FidoU2F, VerifySignatureSignsFromByteZero) {
    static const TestPki pki;
    const Built b = build_u2f({}, pki);
    const auto& cred = *b.auth_data.credential_data;
    const Bytes cert = b.statement.at("x5c").as_array()[0].as_bytes();
    const Bytes sig = b.statement.at("sig").as_bytes();
    const Bytes point = point_of(shared_key(KeyType::P256, 1));
    EXPECT_NO_THROW(FidoU2FAttestation::verify_signature(b.auth_data.rp_id_hash, b.client_data_hash,
                                                         cred.credential_id, point, cert, sig));
    // The RP ID hash and client data hash are swapped, so the signed data is assembled in another
    // order and the signature fails.
    EXPECT_THROW(FidoU2FAttestation::verify_signature(b.client_data_hash, b.auth_data.rp_id_hash,
                                                      cred.credential_id, point, cert, sig),
                 InvalidSignature);
    // Two bytes are not a certificate; that refusal is InvalidData, not InvalidSignature.
    EXPECT_THROW(FidoU2FAttestation::verify_signature(b.auth_data.rp_id_hash, b.client_data_hash,
                                                      cred.credential_id, point, Bytes{1, 2}, sig),
                 InvalidData);
}

// The attestation object a CTAP1 registration becomes verifies as fido-u2f.
TEST(FidoU2F, Ctap1RegistrationObjectVerifies) {
    static const TestPki pki;
    const Built b = build_u2f({}, pki);
    // A CTAP1 registration (RP ID hash, key handle, public point, certificate, signature) is
    // wrapped as an attestation object and then checked through the normal format dispatch.
    const auto obj = ctap2::AttestationObject::from_ctap1(
        b.auth_data.rp_id_hash, b.auth_data.credential_data->credential_id,
        point_of(shared_key(KeyType::P256, 1)), b.statement.at("x5c").as_array()[0].as_bytes(),
        b.statement.at("sig").as_bytes());
    EXPECT_EQ(obj.fmt, FidoU2FAttestation::FORMAT);
    const auto r = Attestation::for_type(obj.fmt)->verify(obj.att_statement, obj.auth_data,
                                                          b.client_data_hash);
    EXPECT_EQ(r.attestation_type, AttestationType::BASIC);
}

TEST(Apple, MutationsRefusedWithTheirErrors) {
    using O = AppleOpts;
    // "valid" is expected as ANON_CA with a chain of 2. The nonce checks compare the certificate
    // extension with the hash of authData and clientDataHash, so a changed client data hash fails
    // as a nonce mismatch.
    const std::vector<Case<O>> table{
        {"valid", {}, {}, "ok ANON_CA 2"},
        {"client data", {}, other_hash, "InvalidData: Nonce does not match!"},
        {"certificate key is not the credential key",
         [](O& o) { o.key_matches = false; },
         {},
         "InvalidData: Credential public key does not match the certificate!"},
        {"no nonce extension", [](O& o) { o.with_extension = false; }, {}, "InvalidData: "},
        {"credential key of an algorithm without a class",
         [](O& o) { o.cred_alg = -47; },
         {},
         "UnsupportedAlgorithm: Algorithm -47 is not supported"},
        {"nonce inside a longer structure",
         [](O& o) { o.header = {0x30, 0x25, 0xA1, 0x23, 0x04, 0x21, 0x00}; },
         {},
         "InvalidData: Apple nonce extension is malformed!"},
        {"wrong tag",
         [](O& o) { o.header[2] = 0xA2; },
         {},
         "InvalidData: Apple nonce extension is malformed!"},
        {"empty x5c", {}, [](Built& b) { b.statement.set("x5c", cbor::Array{}); }, "InvalidData: "},
    };
    run_table<O>(table, build_apple, AppleAttestation());
}

// `cts` is spliced into the JWS payload as raw text. "false" and "1" are both refused as not true,
// and an empty string drops the field.
TEST(AndroidSafetynet, MutationsRefusedWithTheirErrors) {
    using O = SafetynetOpts;
    const std::vector<Case<O>> table{
        {"RS256", {}, {}, "ok BASIC 2"},
        {"ES256", [](O& o) { o.alg = "ES256"; }, {}, "ok BASIC 2"},
        {"ctsProfileMatch false",
         [](O& o) { o.cts = "false"; },
         {},
         "InvalidData: ctsProfileMatch must be true!"},
        {"ctsProfileMatch not a boolean",
         [](O& o) { o.cts = "1"; },
         {},
         "InvalidData: ctsProfileMatch must be true!"},
        {"ctsProfileMatch absent", [](O& o) { o.cts = ""; }, {}, "InvalidData: "},
        {"client data", {}, other_hash, "InvalidData: Nonce does not match!"},
        {"common name",
         [](O& o) { o.cn = "attest.android.com.example"; },
         {},
         "InvalidData: Certificate not issued to attest.android.com!"},
        {"algorithm not allowed",
         [](O& o) { o.alg = "HS256"; },
         {},
         "UnsupportedAlgorithm: Algorithm HS256 is not supported"},
        {"algorithm none",
         [](O& o) { o.alg = "none"; },
         {},
         "UnsupportedAlgorithm: Algorithm none is not supported"},
        {"empty x5c",
         [](O& o) { o.empty_x5c = true; },
         {},
         "InvalidData: JWS header must carry a certificate!"},
        {"four parts",
         [](O& o) { o.extra_part = "AAAA"; },
         {},
         "InvalidData: Response must be a JWS of three parts!"},
        {"two parts",
         {},
         [](Built& b) {
             // The response is cut at its last '.', removing the signature part and leaving a JWS
             // of two parts.
             Bytes r = b.statement.at("response").as_bytes();
             r.resize(
                 std::string_view(reinterpret_cast<const char*>(r.data()), r.size()).rfind('.'));
             b.statement.set("response", r);
         },
         "InvalidData: Response must be a JWS of three parts!"},
        {"signature",
         {},
         [](Built& b) {
             // The third-from-last character of the base64url signature is changed. Swapping 'A'
             // and 'B' guarantees it differs from what it was.
             Bytes r = b.statement.at("response").as_bytes();
             r[r.size() - 3] = r[r.size() - 3] == 'A' ? 'B' : 'A';
             b.statement.set("response", r);
         },
         "InvalidSignature: "},
        {"payload not JSON",
         {},
         [](Built& b) {
             // A three-part JWS whose payload segment, by the case name, does not decode to JSON.
             const std::string jws = "eyJhbGciOiJSUzI1NiJ9.bm90IGpzb24.AAAA";
             b.statement.set("response", Bytes(jws.begin(), jws.end()));
         },
         "InvalidData: "},
    };
    // The table is run before the checker is constructed differently.
    run_table<O>(table, build_safetynet, AndroidSafetynetAttestation());
    static const TestPki pki;
    // The checker built with `true` accepts a statement with ctsProfileMatch false, the same
    // payload the table refuses with the default checker.
    SafetynetOpts rooted;
    rooted.cts = "false";
    const Built b = build_safetynet(rooted, pki);
    EXPECT_EQ(outcome(AndroidSafetynetAttestation(true), b), "ok BASIC 2");
}

/// Re-signs certInfo after a post mutation changed it.
void set_cert_info(Built& b, const Bytes& info) {
    // The new certInfo is signed again with the same seeded RSA key, so that the case fails on the
    // changed field rather than on a stale signature.
    b.statement.set("certInfo", info);
    b.statement.set("sig", sign(shared_key(KeyType::RSA2048, 8).get(), info));
}

TEST(Tpm, MutationsRefusedWithTheirErrors) {
    using O = TpmOpts;
    // Each supported credential key type and AIK algorithm must give ATT_CA with a chain of 2. The
    // refusals then cover the AIK certificate, pubArea, certInfo and its signature.
    const std::vector<Case<O>> table{
        {"P-256 credential", {}, {}, "ok ATT_CA 2"},
        {"RSA credential", [](O& o) { o.cred = KeyType::RSA2048; }, {}, "ok ATT_CA 2"},
        {"ES384 credential (P-384 public area)",
         [](O& o) { o.cred = KeyType::P384; },
         {},
         "ok ATT_CA 2"},
        {"ES512 credential (P-521 public area)",
         [](O& o) { o.cred = KeyType::P521; },
         {},
         "ok ATT_CA 2"},
        {"RS1 (SHA-1) AIK", [](O& o) { o.alg = -65535; }, {}, "ok ATT_CA 2"},
        {"RS384 AIK (SHA-384 extraData)", [](O& o) { o.alg = -258; }, {}, "ok ATT_CA 2"},
        {"RS512 AIK", [](O& o) { o.alg = -259; }, {}, "ok ATT_CA 2"},
        {"PS256 AIK", [](O& o) { o.alg = -37; }, {}, "ok ATT_CA 2"},
        {"PS384 AIK", [](O& o) { o.alg = -38; }, {}, "ok ATT_CA 2"},
        {"unknown AIK algorithm",
         [](O& o) { o.alg = -47; },
         {},
         "UnsupportedAlgorithm: Algorithm -47 is not supported"},
        {"RS1 AIK, SHA-256 extraData", [](O& o) { o.alg = -65535; },
         [](Built& b) {
             // extraData is computed with SHA-256 although the AIK signs with RS1. It must be
             // hashed with the AIK algorithm's digest, so the signature check fails.
             const Bytes pub = b.statement.at("pubArea").as_bytes();
             set_cert_info(b, cert_info_for(sha256(cat(b.auth_data.raw, b.client_data_hash)),
                                            cat(be(0x000B, 2), sha256(pub))));
         },
         "InvalidSignature: attestation does not sign for authData and ClientData"},
        {"no AAGUID extension", [](O& o) { o.aik.raw.clear(); }, {}, "ok ATT_CA 2"},
        {"subject",
         [](O& o) {
             // Any subject is refused; the AIK certificate identifies the device only through its
             // SubjectAlternativeName.
             o.aik.subject = {{"CN", "aik"}};
         },
         {},
         "InvalidData: Certificate should not have Subject"},
        {"no SAN",
         [](O& o) { o.aik.subject_alt_name.clear(); },
         {},
         "InvalidData: Certificate should have SubjectAlternativeName"},
        {"EKU without the AIK purpose",
         [](O& o) { o.aik.ext_key_usage = "clientAuth"; },
         {},
         "InvalidData: Extended key usage MUST contain the \"joint-iso-itu-t(2) "
         "internationalorganizations(23) 133 tcg-kp(8) tcg-kp-AIKCertificate(3)\" OID."},
        {"no EKU",
         [](O& o) { o.aik.ext_key_usage.clear(); },
         {},
         "InvalidData: Extended key usage MUST contain"},
        {"CA",
         [](O& o) { o.aik.ca = true; },
         {},
         "InvalidData: Attestation certificate must have CA=false!"},
        {"AAGUID differs",
         [](O& o) { std::get<1>(o.aik.raw[0]) = aaguid_ext(Bytes(16, 0xAB)); },
         {},
         "InvalidData: AAGUID in Authenticator data does not match attestation certificate!"},
        {"AAGUID critical",
         [](O& o) { std::get<2>(o.aik.raw[0]) = true; },
         {},
         "InvalidData: AAGUID extension must not be marked as critical"},
        {"alg ES256 with an RSA AIK",
         [](O& o) { o.alg = -7; },
         {},
         "InvalidData: Statement algorithm does not match the certificate key!"},
        {"pubArea of another key",
         {},
         [](Built& b) { b.statement.set("pubArea", pub_area_for(shared_key(KeyType::P256, 9))); },
         "InvalidSignature: attestation pubArea does not match attestedCredentialData"},
        {"pubArea of an RSA key for an EC credential",
         {},
         [](Built& b) {
             // An RSA pubArea cannot describe the P-256 credential in authData, so it fails the
             // same comparison as another EC key.
             b.statement.set("pubArea", pub_area_for(shared_key(KeyType::RSA2048, 9)));
         },
         "InvalidSignature: attestation pubArea does not match attestedCredentialData"},
        {"pubArea with a byte more",
         {},
         [](Built& b) {
             // One trailing byte after a valid pubArea must make parsing fail; it is not ignored.
             Bytes p = b.statement.at("pubArea").as_bytes();
             p.push_back(0);
             b.statement.set("pubArea", p);
         },
         "InvalidData: unable to parse pubArea"},
        {"client data",
         {},
         other_hash,
         "InvalidSignature: attestation does not sign for authData and ClientData"},
        {"name of another area",
         {},
         [](Built& b) {
             // The certified name is taken from the pubArea with its middle byte altered, so it no
             // longer names the stated area.
             const Bytes pub = b.statement.at("pubArea").as_bytes();
             set_cert_info(b, cert_info_for(sha256(cat(b.auth_data.raw, b.client_data_hash)),
                                            cat(be(0x000B, 2), sha256(flipped(pub)))));
         },
         "InvalidData: TPMS_CERTIFY_INFO does not include a valid name for pubArea"},
        {"signature",
         {},
         [](Built& b) { flip_last(b, "sig"); },
         "InvalidSignature: signature of certInfo does not match"},
        {"magic",
         {},
         [](Built& b) {
             // The first certInfo byte is part of the magic value; changing it to 0xFE gives the
             // "generated value" error.
             Bytes c = b.statement.at("certInfo").as_bytes();
             c[0] = 0xFE;
             set_cert_info(b, c);
         },
         "InvalidData: generated value field is invalid"},
        {"truncated certInfo",
         {},
         [](Built& b) {
             // certInfo is cut to 40 bytes, so reading it runs out of data before its fields end.
             Bytes c = b.statement.at("certInfo").as_bytes();
             c.resize(40);
             set_cert_info(b, c);
         },
         "InvalidData: Not enough data to read"},
        {"ECDAA",
         {},
         [](Built& b) { b.statement.set("ecdaaKeyId", Bytes{1}); },
         "NotImplemented: ECDAA not implemented"},
        {"no certInfo",
         {},
         [](Built& b) {
             // certInfo is removed from the map, so the statement lacks a required key.
             std::erase_if(b.statement.as_map(),
                           [](auto& e) { return e.first == cbor::Value("certInfo"); });
         },
         "InvalidData: "},
    };
    run_table<O>(table, build_tpm, TpmAttestation());
}

// `for_type` maps format strings to checker classes. An unknown format still returns a checker,
// whose `verify` throws UnsupportedType.
TEST(Dispatch, FormatsAndUnsupported) {
    EXPECT_EQ(Attestation::for_type("packed")->format(), "packed");
    EXPECT_NE(dynamic_cast<PackedAttestation*>(Attestation::for_type("packed").get()), nullptr);
    EXPECT_NE(dynamic_cast<TpmAttestation*>(Attestation::for_type("tpm").get()), nullptr);
    EXPECT_NE(dynamic_cast<AndroidSafetynetAttestation*>(
                  Attestation::for_type("android-safetynet").get()),
              nullptr);
    static const TestPki pki;
    const Built b = build_packed({}, pki);
    try {
        Attestation::for_type("x-custom")->verify(b.statement, b.auth_data, b.client_data_hash);
        ADD_FAILURE() << "no error";
    } catch (const UnsupportedType& e) {
        // The error carries the unknown format string and the authenticator data it was given,
        // besides its message.
        EXPECT_STREQ(e.what(), "Attestation format \"x-custom\" is not supported");
        EXPECT_EQ(e.fmt, "x-custom");
        EXPECT_EQ(e.auth_data, b.auth_data);
    }
    // Without a format name the message is generic.
    EXPECT_STREQ(UnsupportedType(std::nullopt).what(), "This attestation format is not supported!");
}

TEST(None, EmptyStatementOnly) {
    static const TestPki pki;
    const Built b = build_packed({}, pki);
    // The none format accepts only an empty map. It reports type NONE and an empty trust path.
    const auto r = NoneAttestation().verify(cbor::Map{}, b.auth_data, b.client_data_hash);
    EXPECT_EQ(r.attestation_type, AttestationType::NONE);
    EXPECT_TRUE(r.trust_path.empty());
    try {
        // Any key at all, even an empty x5c, makes the none statement invalid.
        NoneAttestation().verify(cbor::Map{{"x5c", cbor::Array{}}}, b.auth_data,
                                 b.client_data_hash);
        ADD_FAILURE() << "no error";
    } catch (const InvalidData& e) {
        EXPECT_STREQ(e.what(), "None Attestation requires empty statement.");
    }
}

}  // namespace
}  // namespace qzfido2::attestation::test
