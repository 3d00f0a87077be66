// The client layer end to end against the simulated authenticator, served in-process: user
// verification by PIN and by the built-in sensor, typed results checked against the
// attestation checkers and the assertion signatures, discoverable-credential and fingerprint
// listings, and the CTAP1 fallback for a U2F-only authenticator.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "qzfido2/attestation.hpp"
#include "qzfido2/client.hpp"
#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"

namespace qzfido2::client::test {
namespace {

using qz::sim::Ctap2Authenticator;

/// A simulated authenticator behind a CtapHidDevice. `cbor` false: U2F messages only.
class SimKey {
public:
    // The state passed in keeps its other fields, but its pin_retries and uv_retries are always
    // replaced by the config's values before the authenticator is built. So a test sets retry
    // counts only through Config.
    explicit SimKey(Ctap2Authenticator::Config config = {}, bool cbor = true,
                    Ctap2Authenticator::State state = {})
        : auth_(config, [&] {
              state.pin_retries = config.pin_retries;
              state.uv_retries = config.uv_retries;
              return state;
          }()) {
        // With cbor false only the U2F handler is attached, so the device takes U2F messages
        // alone, which is the case Ctap1Fallback covers.
        if (cbor) auth_.attach(fn_);
        auth_.attach_u2f(fn_);
        hid::HidDescriptor d;
        d.path = "sim:client";
        device_ =
            std::make_unique<hid::CtapHidDevice>(d, std::make_unique<qz::sim::FidoConnection>(fn_));
    }
    hid::CtapHidDevice& device() { return *device_; }

private:
    // Declared before auth_ and device_, so it is built first and destroyed last. The
    // authenticator attaches to it and the device's connection is made on it.
    qz::sim::CtaphidFunction fn_;
    Ctap2Authenticator auth_;
    std::unique_ptr<hid::CtapHidDevice> device_;
};

// Returns the what() text of any std::exception that f throws, or the empty string when f returns
// normally, so a test compares one message string. An exception not derived from std::exception
// passes through.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) { return e.what(); }
    return "";
}

// A minimal valid registration. The client data hash is 32 bytes, the size RefusedRequests shows
// is demanded. PIN, user verification and resident key stay at their defaults for each test to
// set.
MakeCredentialOptions registration(const std::string& rp_id = "example.com") {
    MakeCredentialOptions o;
    o.rp = {rp_id, "Example"};
    o.user = {Bytes{1, 2, 3}, "alice", "Alice"};
    o.client_data_hash = Bytes(32, 0x11);
    return o;
}

// The allow list holds only c's ID, so the assertion is for that one credential. The 0x22 hash
// differs from the 0x11 registration hash.
GetAssertionOptions authentication(const Credential& c, const std::string& rp_id = "example.com") {
    GetAssertionOptions o;
    o.rp_id = rp_id;
    o.client_data_hash = Bytes(32, 0x22);
    o.allow_list = {c.credential_id};
    return o;
}

/// Checks the attestation statement of `c` with the library's checkers.
void check_attestation(const Credential& c, const Bytes& client_data_hash) {
    // for_type picks the checker by c.fmt, for example "packed" or "fido-u2f", and verify throws
    // on a bad statement, so returning normally is the pass.
    attestation::Attestation::for_type(c.fmt)->verify(c.attestation_object.att_statement,
                                                      c.auth_data, client_data_hash);
}

// Whether the user is verified follows the PIN given and what the request asks, for a
// registration and an assertion alike; both verify.
TEST(Fido2Client, UserVerificationByPin) {
    SimKey key;
    Fido2Client fido(key.device());
    // A fresh simulated key speaks CTAP2 and has no PIN yet.
    ASSERT_TRUE(fido.is_ctap2());
    EXPECT_FALSE(fido.has_pin());
    // Without a PIN set the authenticator cannot verify the user.
    MakeCredentialOptions required = registration();
    required.user_verification = UserVerification::REQUIRED;
    EXPECT_EQ(error_of([&] { fido.make_credential(required); }),
              "User verification is required but the authenticator cannot verify the user");
    fido.set_pin("1234");
    EXPECT_TRUE(fido.has_pin());
    // Once a PIN exists, REQUIRED without one is refused with a different message. The
    // BuiltInUserVerification test shows that a fingerprint sensor lets the same request pass.
    EXPECT_EQ(error_of([&] { fido.make_credential(required); }),
              "User verification is required: give the PIN");

    struct Case {
        std::optional<std::string> pin;
        UserVerification uv;
        bool verified;
    };
    // A PIN with PREFERRED or REQUIRED verifies the user, DISCOURAGED with a PIN does not, and no
    // PIN with PREFERRED yields an unverified credential rather than an error.
    for (const Case& c : {Case{"1234", UserVerification::PREFERRED, true},
                          Case{"1234", UserVerification::REQUIRED, true},
                          Case{"1234", UserVerification::DISCOURAGED, false},
                          Case{std::nullopt, UserVerification::PREFERRED, false}}) {
        // Tags the trace with the enum value times ten plus one when a PIN is given; for example,
        // an enum value of 2 with a PIN traces as 21.
        SCOPED_TRACE(int(c.uv) * 10 + c.pin.has_value());
        MakeCredentialOptions reg = registration();
        reg.pin = c.pin;
        reg.user_verification = c.uv;
        const Credential cred = fido.make_credential(reg);
        EXPECT_EQ(cred.user_verified(), c.verified);
        EXPECT_TRUE(cred.user_present());
        EXPECT_FALSE(cred.ctap1);
        EXPECT_EQ(cred.fmt, "packed");
        // rp_id_hash is the SHA-256 of the RP ID's bytes, here of "example.com".
        EXPECT_EQ(cred.auth_data.rp_id_hash,
                  sha256(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}));
        // public_key holds the CBOR form of the same key that key points to.
        EXPECT_EQ(cred.public_key, cred.key->to_cbor());
        check_attestation(cred, reg.client_data_hash);
        // The attestation object as WebAuthn sends it reads back to the same credential.
        const auto again = ctap2::AttestationObject::parse(cred.attestation_object_bytes());
        EXPECT_EQ(again.auth_data, cred.auth_data);

        GetAssertionOptions auth = authentication(cred);
        auth.pin = c.pin;
        auth.user_verification = c.uv;
        const auto assertions = fido.get_assertions(auth);
        ASSERT_EQ(assertions.size(), 1u);
        const Assertion& a = assertions[0];
        EXPECT_EQ(a.credential_id, cred.credential_id);
        EXPECT_EQ(a.user_verified(), c.verified);
        // The signature counter strictly rises from the registration to the assertion that follows
        // it.
        EXPECT_GT(a.counter(), cred.counter());
        a.verify(auth.client_data_hash, *cred.key);
        // Flipping one bit of the client data hash must make verify throw InvalidSignature, which
        // shows the signature covers that hash.
        Bytes other = auth.client_data_hash;
        other[0] ^= 1;
        EXPECT_THROW(a.verify(other, *cred.key), cose::InvalidSignature);
    }
    // Only correct PINs have been used up to this point, and the retry counter reads 8.
    EXPECT_EQ(fido.pin_retries(), 8u);
    // A client that insists on PIN/UV auth protocol one, on the same PIN.
    Fido2Client v1(key.device(), std::make_shared<ctap2::PinProtocolV1>());
    MakeCredentialOptions reg = registration();
    reg.pin = "1234";
    EXPECT_TRUE(v1.make_credential(reg).user_verified());
    MakeCredentialOptions wrong = registration();
    wrong.pin = "0000";
    // A wrong PIN surfaces as the authenticator's CTAP error text, code 0x31.
    EXPECT_EQ(error_of([&] { fido.make_credential(wrong); }), "CTAP error: 0x31 - PIN_INVALID");
    // After the change, the new six-digit PIN verifies the user and "1234" would no longer match.
    fido.change_pin("1234", "567890");
    wrong.pin = "567890";
    EXPECT_TRUE(fido.make_credential(wrong).user_verified());
}

// Discoverable credentials: listed by relying party with their typed fields, found without
// an allow list, deleted; the largeBlobKey comes back with the credential and its assertion.
TEST(Fido2Client, DiscoverableCredentialsListedAndDeleted) {
    SimKey key;
    Fido2Client fido(key.device());
    fido.set_pin("1234");
    MakeCredentialOptions reg = registration();
    // resident_key makes the credential discoverable, which it must be to show up in the listings
    // and in an assertion without an allow list.
    reg.resident_key = true;
    reg.pin = "1234";
    // Only alice asks for a largeBlobKey; it is turned off again before bob is made, so only
    // alice's credential carries one.
    reg.large_blob_key = true;
    const Credential alice = fido.make_credential(reg);
    ASSERT_TRUE(alice.large_blob_key);
    EXPECT_EQ(alice.large_blob_key->size(), 32u);
    // Same RP, a different user ID and no display name, so the RP gets a second discoverable
    // credential instead of one replacing alice.
    reg.user = {Bytes{9}, "bob", std::nullopt};
    reg.large_blob_key = false;
    const Credential bob = fido.make_credential(reg);
    // The third credential uses another RP and no RP name. It keeps bob's user and the PIN still
    // in reg.
    reg.rp = {"other.org", std::nullopt};
    fido.make_credential(reg);

    const CredentialsMetadata meta = fido.credentials_metadata("1234");
    // Three credentials exist, and existing plus remaining gives 25 slots on this simulated key.
    EXPECT_EQ(meta.existing, 3u);
    EXPECT_EQ(meta.remaining, 22u);
    // Three credentials collapse to two relying parties, listed in the order they were first used.
    const auto rps = fido.relying_parties("1234");
    ASSERT_EQ(rps.size(), 2u);
    EXPECT_EQ(rps[0].id, "example.com");
    EXPECT_EQ(rps[0].name, "Example");
    EXPECT_EQ(rps[1].id, "other.org");
    EXPECT_EQ(rps[1].id_hash, sha256(Bytes{'o', 't', 'h', 'e', 'r', '.', 'o', 'r', 'g'}));
    const auto creds = fido.credentials("1234", "example.com");
    ASSERT_EQ(creds.size(), 2u);
    // The listing's order is not assumed; alice's entry is found by credential ID.
    const StoredCredential* stored = nullptr;
    for (const auto& c : creds)
        if (c.credential_id == alice.credential_id) stored = &c;
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->user.id, (Bytes{1, 2, 3}));
    EXPECT_EQ(stored->user.name, "alice");
    EXPECT_EQ(stored->user.display_name, "Alice");
    EXPECT_EQ(stored->type, "public-key");
    EXPECT_EQ(stored->public_key, alice.public_key);
    EXPECT_EQ(stored->large_blob_key, alice.large_blob_key);

    // No allow list, so the authenticator looks up discoverable credentials for the RP and returns
    // both example.com ones.
    GetAssertionOptions auth;
    auth.rp_id = "example.com";
    auth.client_data_hash = Bytes(32, 0x33);
    auth.pin = "1234";
    auth.large_blob_key = true;
    const auto found = fido.get_assertions(auth);
    ASSERT_EQ(found.size(), 2u);
    for (const Assertion& a : found) {
        ASSERT_TRUE(a.user);
        // Each assertion is matched by ID to the credential that made it, so it is checked against
        // the right public key.
        const Credential& made = a.credential_id == alice.credential_id ? alice : bob;
        a.verify(auth.client_data_hash, *made.key);
        EXPECT_EQ(a.user->id, (&made == &alice ? Bytes{1, 2, 3} : Bytes{9}));
        // Only alice's assertion carries a largeBlobKey, since bob was made without one.
        EXPECT_EQ(a.large_blob_key.has_value(), &made == &alice);
    }

    fido.delete_credential("1234", alice.credential_id);
    const auto left = fido.credentials("1234", "example.com");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].credential_id, bob.credential_id);
    // An RP with no credentials gives an empty list, not an error.
    EXPECT_TRUE(fido.credentials("1234", "nobody.example").empty());
    // Credential management with a wrong PIN fails with PIN_INVALID like any other PIN use.
    EXPECT_EQ(error_of([&] { fido.relying_parties("9999"); }), "CTAP error: 0x31 - PIN_INVALID");
}

// Built-in user verification: a token got through the sensor, no PIN needed; the enrolled
// fingerprints are listed.
TEST(Fido2Client, BuiltInUserVerification) {
    Ctap2Authenticator::Config config;
    config.fingerprint_sensor = true;
    Ctap2Authenticator::State state;
    // Two enrolled templates, the second with an empty name, to check that an empty name is listed
    // as such.
    state.templates = {{Bytes{0x01}, "thumb"}, {Bytes{0x02}, ""}};
    SimKey key(config, true, state);
    Fido2Client fido(key.device());
    fido.set_pin("1234");
    MakeCredentialOptions reg = registration();
    // REQUIRED with no PIN given still verifies here because the sensor supplies the token. In
    // UserVerificationByPin the same request demanded the PIN.
    reg.user_verification = UserVerification::REQUIRED;
    const Credential cred = fido.make_credential(reg);
    EXPECT_TRUE(cred.user_verified());
    GetAssertionOptions auth = authentication(cred);
    auth.user_verification = UserVerification::REQUIRED;
    EXPECT_TRUE(fido.get_assertions(auth).at(0).user_verified());

    // Listing enrollments still takes the PIN. The templates come back in the order they were
    // stored in the state.
    const auto fingers = fido.fingerprints("1234");
    ASSERT_EQ(fingers.size(), 2u);
    EXPECT_EQ(fingers[0].template_id, Bytes{0x01});
    EXPECT_EQ(fingers[0].name, "thumb");
    EXPECT_EQ(fingers[1].name, "");
}

// A U2F-only authenticator: credentials through REGISTER and AUTHENTICATE, in the fido-u2f
// format, and what U2F cannot do refused with a message.
TEST(Fido2Client, Ctap1Fallback) {
    // The authenticator gets only the U2F handler, so the client must use CTAP1.
    SimKey key({}, /*cbor=*/false);
    Fido2Client fido(key.device());
    EXPECT_FALSE(fido.is_ctap2());
    // info() is CTAP2-only and is refused with a message rather than sent.
    EXPECT_EQ(error_of([&] { fido.info(); }), "The authenticator speaks only CTAP1/U2F");

    const MakeCredentialOptions reg = registration("u2f.example");
    const Credential cred = fido.make_credential(reg);
    EXPECT_TRUE(cred.ctap1);
    EXPECT_EQ(cred.fmt, "fido-u2f");
    // U2F has no AAGUID, so the credential reports sixteen zero bytes.
    EXPECT_EQ(cred.aaguid, Bytes(16, 0));
    check_attestation(cred, reg.client_data_hash);

    const GetAssertionOptions auth = authentication(cred, "u2f.example");
    const auto assertions = fido.get_assertions(auth);
    ASSERT_EQ(assertions.size(), 1u);
    EXPECT_TRUE(assertions[0].user_present());
    EXPECT_EQ(assertions[0].credential_id, cred.credential_id);
    assertions[0].verify(auth.client_data_hash, *cred.key);

    // A credential of another RP is not this authenticator's for this RP.
    EXPECT_EQ(error_of([&] { fido.get_assertions(authentication(cred, "other.example")); }),
              "CTAP error: 0x2E - NO_CREDENTIALS");
    // An exclude list holding one unknown 40-byte ID and the existing credential is refused as
    // excluded. With the unknown ID alone, registration goes ahead.
    MakeCredentialOptions excluded = reg;
    excluded.exclude_list = {Bytes(40, 0xEE), cred.credential_id};
    EXPECT_EQ(error_of([&] { fido.make_credential(excluded); }),
              "CTAP error: 0x19 - CREDENTIAL_EXCLUDED");
    excluded.exclude_list = {Bytes(40, 0xEE)};
    EXPECT_TRUE(fido.make_credential(excluded).ctap1);

    // The client refuses requests that U2F cannot express: a resident key, a non-ES256 algorithm
    // (-257 is RS256) and an empty allow list.
    MakeCredentialOptions rk = reg;
    rk.resident_key = true;
    EXPECT_EQ(error_of([&] { fido.make_credential(rk); }),
              "A U2F authenticator cannot store discoverable credentials");
    MakeCredentialOptions rsa = reg;
    rsa.algorithms = {-257};
    EXPECT_EQ(error_of([&] { fido.make_credential(rsa); }),
              "A U2F authenticator makes ES256 credentials only");
    GetAssertionOptions discoverable = auth;
    discoverable.allow_list.clear();
    EXPECT_EQ(error_of([&] { fido.get_assertions(discoverable); }),
              "A U2F authenticator needs the credential IDs");
}

// Requests the client refuses before anything reaches the authenticator, each with a message.
TEST(Fido2Client, RefusedRequests) {
    Ctap2Authenticator::Config config;
    config.max_large_blob_array = 0;  // no large blobs
    SimKey key(config);
    Fido2Client fido(key.device());
    struct Case {
        std::function<void(MakeCredentialOptions&)> change;
        std::string message;
    };
    // Each case changes one field of an otherwise valid registration and expects the message for
    // that field alone.
    for (const Case& c : {
             // Dropping one byte leaves a 31-byte hash.
             Case{[](auto& o) { o.client_data_hash.pop_back(); },
                  "The client data hash must be 32 bytes"},
             Case{[](auto& o) { o.algorithms.clear(); }, "At least one algorithm is needed"},
             Case{[](auto& o) { o.cred_protect = CredProtect::UV_REQUIRED; },
                  "The authenticator does not support credProtect"},
             Case{[](auto& o) { o.large_blob_key = true; },
                  "The authenticator does not support large blobs"},
         }) {
        MakeCredentialOptions o = registration();
        c.change(o);
        EXPECT_EQ(error_of([&] { fido.make_credential(o); }), c.message);
    }
    GetAssertionOptions get;
    get.rp_id = "example.com";
    // A 31-byte hash is refused for assertions too, even with no allow list.
    get.client_data_hash = Bytes(31, 0);
    EXPECT_EQ(error_of([&] { fido.get_assertions(get); }), "The client data hash must be 32 bytes");
}

// Extension outputs in the authenticator data become typed fields.
TEST(Fido2Client, ExtensionOutputsAreTyped) {
    // The 65-byte point is never used to verify anything here; it only supplies the CBOR key that
    // the attested credential data carries.
    const auto key = cose::ES256::from_ctap1(Bytes(65, 0x04));
    // AAGUID of sixteen 0xAA bytes and credential ID {5, 6}, both read back from the typed
    // Credential below.
    const auto cred_data =
        ctap2::AttestedCredentialData::create(Bytes(16, 0xAA), Bytes{5, 6}, key->to_cbor());
    // Wraps authenticator data with counter 9 and the given extension map in a "none" attestation
    // object with an empty statement, then builds a Credential from it.
    const auto make = [&](const cbor::Value& ext) {
        return Credential(ctap2::AttestationObject::create(
            "none", ctap2::AuthenticatorData::create(Bytes(32, 1), 0xC1, 9, cred_data, ext),
            cbor::Map{}));
    };
    // credProtect level 2 maps to UV_OPTIONAL_WITH_LIST, and the hmac-secret flag becomes a bool
    // field.
    const Credential c = make(cbor::Map{{"credProtect", 2}, {"hmac-secret", true}});
    EXPECT_EQ(c.cred_protect, CredProtect::UV_OPTIONAL_WITH_LIST);
    EXPECT_TRUE(c.hmac_secret);
    EXPECT_EQ(c.credential_id, (Bytes{5, 6}));
    EXPECT_EQ(c.aaguid, Bytes(16, 0xAA));
    EXPECT_EQ(c.counter(), 9u);
    // An unknown credProtect level makes building the Credential itself throw, naming the level.
    EXPECT_EQ(error_of([&] {
                  make(cbor::Map{{"credProtect", 7}});
              }),
              "Unknown credProtect level 7");
}

}  // namespace
}  // namespace qzfido2::client::test
