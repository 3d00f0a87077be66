// Authenticator data, attested credential data, attestation objects and assertion
// responses: parsing of well-formed and hostile input, building, and signature checks.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "fake_device.hpp"
#include "qzfido2/ctap2/base.hpp"

namespace qzfido2::test {
namespace {

using cbor::Value;
using ctap2::AssertionResponse;
using ctap2::AttestationObject;
using ctap2::AttestedCredentialData;
using ctap2::AuthenticatorData;

const std::string RP = std::string(64, 'a');  // RP ID hash: 32 bytes 0xAA
const std::string AAGUID = "f8a011f38c0a4d15800617111f9edc7d";
// COSE ES256 key {1: 2, 3: -7, -1: 1, -2: x, -3: y} on P-256 (the generator point).
const std::string X = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string Y = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string COSE_KEY = "a5 01 02 03 26 20 01 21 5820" + X + "22 5820" + Y;
// Attested credential data is laid out as the 16-byte AAGUID, a 2-byte big-endian credential ID
// length (0002), that many ID bytes (abcd), then the COSE key with no length of its own, so the
// key's CBOR item decides where it ends.
const std::string CRED_DATA = AAGUID + "0002 abcd" + COSE_KEY;
const std::string EXTENSIONS = "a1 6b 686d61632d736563726574 f5";  // {"hmac-secret": true}

// Every case shares the same hash and counter; only the flags byte changes, and it alone decides
// which optional parts must follow the counter.
TEST(AuthenticatorData, FlagsCounterAndOptionalParts) {
    struct Case {
        const char* name;
        std::string hex;
        // Expected flag readings: 0x05 gives up and uv, 0x41 gives up and attested, 0x80 gives
        // extensions only, and 0xC5 sets all four.
        bool up, uv, attested, extensions;
    } cases[] = {
        {"plain", RP + "05 01020304", true, true, false, false},
        {"attested", RP + "41 01020304" + CRED_DATA, true, false, true, false},
        {"extensions", RP + "80 01020304" + EXTENSIONS, false, false, false, true},
        {"both", RP + "c5 01020304" + CRED_DATA + EXTENSIONS, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ad = AuthenticatorData::parse(hx(c.hex));
        EXPECT_EQ(ad.rp_id_hash, Bytes(32, 0xAA));
        EXPECT_EQ(ad.counter, 0x01020304u);
        EXPECT_EQ(ad.is_user_present(), c.up);
        EXPECT_EQ(ad.is_user_verified(), c.uv);
        EXPECT_EQ(ad.is_attested(), c.attested);
        EXPECT_EQ(ad.has_extension_data(), c.extensions);
        // Credential data is present exactly when the attested flag is set, and the extensions map
        // exactly when the extension flag is set.
        EXPECT_EQ(ad.credential_data.has_value(), c.attested);
        EXPECT_EQ(ad.extensions.has_value(), c.extensions);
        // `raw` keeps the whole input, including the optional parts, byte for byte.
        EXPECT_EQ(ad.raw, hx(c.hex));
        if (c.attested) {
            EXPECT_EQ(ad.credential_data->aaguid, hx(AAGUID));
            EXPECT_EQ(ad.credential_data->credential_id, hx("abcd"));
            EXPECT_EQ(ad.credential_data->public_key->key_class().name, "ES256");
            EXPECT_EQ(ad.credential_data->raw, hx(CRED_DATA));
        }
        if (c.extensions) { EXPECT_TRUE(ad.extensions->at("hmac-secret").as_bool()); }
    }
}

// Each case either expects the decoder's exact message or, where the message is left null, only
// some std::runtime_error.
TEST(AuthenticatorData, MalformedInputFails) {
    struct Case {
        const char* name;
        std::string hex;
        const char* message;  // nullptr: any error of the decoder
    } cases[] = {
        {"too short", RP + "01 000000", "Not enough data to read (need: 37, had: 36)."},
        {"bytes left over", RP + "01 00000000 00", "Wrong length"},
        {"attested flag without data", RP + "41 00000000",
         "Not enough data to read (need: 16, had: 0)."},
        {"credential ID longer than the input", RP + "41 00000000" + AAGUID + "ffff abcd",
         "Not enough data to read (need: 65535, had: 2)."},
        {"public key not a map", RP + "41 00000000" + AAGUID + "0001 ab 01",
         "Credential public key must be a CBOR map"},
        {"public key without algorithm", RP + "41 00000000" + AAGUID + "0001 ab a1 01 02",
         "COSE alg identifier must be provided."},
        {"extensions not a map", RP + "80 00000000 01", "Extension data must be a CBOR map"},
        {"data after extensions", RP + "80 00000000" + EXTENSIONS + "00", "Wrong length"},
        {"truncated extensions", RP + "80 00000000 a1 6b 686d6163", nullptr},
        {"extension flag without data", RP + "80 00000000", nullptr},
        {"huge array count", RP + "80 00000000 9b ffffffffffffffff", nullptr},
    };
    // With `message` null, the case only checks that parsing throws, not what it says.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message) {
            expect_error([&] { AuthenticatorData::parse(hx(c.hex)); }, c.message);
        } else {
            EXPECT_THROW(AuthenticatorData::parse(hx(c.hex)), std::runtime_error);
        }
    }
}

// The builders must write the same bytes that parsing accepts, so the created objects are compared
// with the hex the parse tests use.
TEST(AuthenticatorData, CreateMatchesParse) {
    auto cred = AttestedCredentialData::create(hx(AAGUID), hx("abcd"), cbor::decode(hx(COSE_KEY)));
    EXPECT_EQ(cred.raw, hx(CRED_DATA));
    // The flags byte is passed as given (0xC5, as in the "both" case), so the builder has to
    // append credential data and extensions to match it.
    auto ad = AuthenticatorData::create(Bytes(32, 0xAA), 0xC5, 0x01020304, cred,
                                        cbor::decode(hx(EXTENSIONS)));
    EXPECT_EQ(ad.raw, hx(RP + "c5 01020304" + CRED_DATA + EXTENSIONS));

    Bytes followed = hx(CRED_DATA + "0102");  // `rest` points into the input
    // Unlike `parse`, `unpack_from` accepts bytes after the credential and hands them back in
    // `rest`.
    auto unpacked = AttestedCredentialData::unpack_from(followed);
    EXPECT_EQ(Bytes(unpacked.rest.begin(), unpacked.rest.end()), hx("0102"));
    // `parse` needs the credential data to fill the input exactly, so one trailing byte fails.
    expect_error([&] { AttestedCredentialData::parse(hx(CRED_DATA + "00")); }, "Wrong length");

    // The U2F public key is an uncompressed point, 04 followed by X and Y; the result gets an
    // all-zero AAGUID and the same COSE key as COSE_KEY.
    auto u2f = AttestedCredentialData::from_ctap1(hx("abcd"), hx("04" + X + Y));
    EXPECT_EQ(u2f.aaguid, Bytes(16, 0));
    EXPECT_EQ(u2f.public_key->to_cbor(), cbor::decode(hx(COSE_KEY)));
}

// One attestation object, written with the CTAP integer keys 1 to 3 and with the text keys, must
// parse the same and re-encode into either form.
TEST(AttestationObject, IntegerAndTextKeys) {
    // 0x58 0x25 opens a 37-byte byte string: 32 hash bytes, 1 flags byte and a 4-byte counter.
    const std::string ad = "5825" + RP + "01 00000000";
    Bytes int_keyed = hx("a3 01 64 6e6f6e65 02" + ad + "03 a0");
    Bytes text_keyed =
        hx("a3 63 666d74 64 6e6f6e65 67 61747453746d74 a0 68 61757468446174 61" + ad);
    for (const Bytes& raw : {int_keyed, text_keyed}) {
        auto att = AttestationObject::parse(raw);
        EXPECT_EQ(att.fmt, "none");
        EXPECT_TRUE(att.auth_data.is_user_present());
        EXPECT_TRUE(att.att_statement.as_map().empty());
        EXPECT_EQ(att.with_int_keys(), int_keyed);
        EXPECT_EQ(att.with_string_keys(), text_keyed);
    }
    // Keys 4 and 5 fill `ep_att` and `large_blob_key`.
    auto full =
        AttestationObject::parse(hx("a5 01 64 6e6f6e65 02" + ad + "03 a0 04 f5 05 42 0102"));
    EXPECT_EQ(full.ep_att, true);
    EXPECT_EQ(full.large_blob_key, hx("0102"));
    expect_error([&] { AttestationObject::parse(hx("a2 01 64 6e6f6e65 02" + ad)); },
                 "Attestation object is missing attStmt");
    // Key 1 holds an integer here instead of text, so the format check fails before anything else.
    expect_error([&] { AttestationObject::parse(hx("a3 01 01 02" + ad + "03 a0")); },
                 "fmt must be a text string");
}

// A U2F registration becomes a "fido-u2f" object with flags 0x41, counter 0, and the given
// signature and certificate bytes in the statement, the certificate inside a one-element array.
TEST(AttestationObject, FromCtap1) {
    auto att = AttestationObject::from_ctap1(Bytes(32, 0xAA), hx("abcd"), hx("04" + X + Y),
                                             hx("3082"), hx("3045"));
    EXPECT_EQ(att.fmt, "fido-u2f");
    EXPECT_EQ(att.auth_data.flags, 0x41);
    EXPECT_EQ(att.auth_data.counter, 0u);
    EXPECT_EQ(att.auth_data.credential_data->credential_id, hx("abcd"));
    EXPECT_EQ(cbor::encode(att.att_statement), hx("a2 63 736967 42 3045 63 783563 81 42 3082"));
}

/// A fresh P-256 key pair.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p256() {
    return {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free};
}

// The first EVP_DigestSign call, with a null buffer, gives the largest signature size; the second
// signs, and the resize trims to the real length, since DER ECDSA signatures vary in length.
Bytes sign(EVP_PKEY* key, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size());
    Bytes sig(len);
    EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size());
    sig.resize(len);
    return sig;
}

// The assertion signature covers the authenticator data followed by the client data hash, so
// `message` is built the same way before signing.
TEST(AssertionResponse, ParseAndVerify) {
    auto key = p256();
    auto cose_key = cose::ES256::from_cryptography_key(key.get());
    Bytes client_hash(32, 0x5C);
    // Flags 0x05 and counter 9; no credential data or extensions follow.
    auto ad = AuthenticatorData::create(Bytes(32, 0xAA), 0x05, 9);
    Bytes message = ad.raw;
    message.insert(message.end(), client_hash.begin(), client_hash.end());
    Value cred(cbor::Map{{"id", Bytes{1, 2}}, {"type", "public-key"}});
    auto resp = AssertionResponse::create(cred, ad, sign(key.get(), message),
                                          cbor::Map{{"id", Bytes{7}}}, 2);

    // Encoding the created response and parsing it back checks that every field survives the round
    // trip.
    auto parsed = AssertionResponse::parse(cbor::encode(resp.data));
    EXPECT_EQ(parsed.auth_data.counter, 9u);
    EXPECT_EQ(parsed.number_of_credentials, 2u);
    // `user_selected` stays false when the response was created without it.
    EXPECT_FALSE(parsed.user_selected);
    EXPECT_EQ(parsed.user->at("id").as_bytes(), Bytes{7});
    EXPECT_NO_THROW(parsed.verify(client_hash, *cose_key));
    // Flipping one bit of the hash changes the signed message, so verification must throw.
    client_hash[0] ^= 1;
    EXPECT_THROW(parsed.verify(client_hash, *cose_key), std::exception);
}

TEST(AssertionResponse, MalformedInputFails) {
    // Map key 2 with the 37-byte authenticator data, shared by the cases below.
    const std::string ad = "02 5825" + RP + "01 00000000";
    struct Case {
        const char* name;
        std::string hex;
        const char* message;
    } cases[] = {
        {"unknown key", "a3" + ad + "03 40 08 00", "Unexpected key in assertion response: 8"},
        {"text key", "a3" + ad + "03 40 61 78 00", "Unexpected key in assertion response: \"x\""},
        {"signature missing", "a1" + ad, "Assertion response is missing signature"},
        {"auth data missing", "a1 03 40", "Assertion response is missing authData"},
        {"signature not bytes", "a2" + ad + "03 00", "signature must be a byte string"},
        {"credential count negative", "a3" + ad + "03 40 05 20",
         "numberOfCredentials must be an unsigned integer"},
        {"not a map", "80", "Assertion response must be a CBOR map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { AssertionResponse::parse(hx(c.hex)); }, c.message);
    }
}

TEST(AssertionResponse, FromCtap1) {
    Value cred(cbor::Map{{"id", Bytes{1}}, {"type", "public-key"}});
    auto resp = AssertionResponse::from_ctap1(Bytes(32, 0xAA), cred, 0x01, 42, hx("3045"));
    EXPECT_EQ(resp.auth_data.flags, 0x01);
    EXPECT_EQ(resp.auth_data.counter, 42u);
    EXPECT_EQ(resp.signature, hx("3045"));
    EXPECT_EQ(*resp.credential, cred);
}

}  // namespace
}  // namespace qzfido2::test
