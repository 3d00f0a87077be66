// Ctap1 over a scripted device (the APDUs on the wire, status words, refusals before
// sending), the answer records (field layout, the certificate length rule, short answers,
// text forms) and the signature checks with keys made here by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>

#include "qzfido2/cose.hpp"
#include "qzfido2/ctap1.hpp"
#include "qzfido2/u2f_message.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::ctap1 {
namespace {

// Spaces are removed before parsing, so scripted answers can be written in readable groups such as
// "01 0000002A 3045 9000".
Bytes hx(std::string text) {
    std::erase(text, ' ');
    return from_hex(text);
}

// Joins the parts in the order given; used to build the expected APDUs and registration bodies
// byte for byte.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Records every CTAPHID message and answers each with the next scripted answer.
class ScriptedDevice : public CtapDevice {
public:
    // The request is recorded before the script is checked, so an unscripted call still shows up
    // in sent and then throws logic_error. Answers are used first in, first out; the event and
    // keep-alive callback are ignored.
    Bytes call(uint8_t cmd, std::span<const uint8_t> data, const Event*,
               const KeepAliveCallback&) override {
        sent.push_back({cmd, Bytes(data.begin(), data.end())});
        if (answers.empty()) throw std::logic_error("unscripted request");
        Bytes out = answers.front();
        answers.pop_front();
        return out;
    }
    std::deque<Bytes> answers;
    std::vector<std::pair<uint8_t, Bytes>> sent;
};

// Scripted answers in order: the version bytes with 9000, then presence 01, counter 0000002A (42),
// signature 3045 and 9000, then a bare 6985 for the check-only call.
TEST(Ctap1Wire, RequestsAreExtendedApdusInMsgFrames) {
    const Bytes client(32, 0xC1), app(32, 0xA9), handle(64, 0x4B);
    ScriptedDevice dev;
    Ctap1 ctap(dev);
    dev.answers = {hx("5532465F56329000"), hx("01 0000002A 3045 9000"), hx("6985")};
    EXPECT_EQ(ctap.get_version(), "U2F_V2");
    const SignatureData sig = ctap.authenticate(client, app, handle);
    EXPECT_EQ(sig.counter, 42u);
    EXPECT_THROW(ctap.authenticate(client, app, handle, true), ApduError);

    ASSERT_EQ(dev.sent.size(), 3u);
    for (const auto& [cmd, apdu] : dev.sent) EXPECT_EQ(cmd, 0x03);  // CTAPHID MSG
    // A request with no data still carries a three-byte length of zero after the four header
    // bytes, then a two-byte Le of zero.
    EXPECT_EQ(dev.sent[0].second, hx("00 03 00 00 00 00 00 00 00"));
    // Bytes{64} is one byte holding the handle length, not 64 zero bytes, so the body is 32 + 32 +
    // 1 + 64 = 129 = 0x81, the length in the header below.
    const Bytes body = cat({client, app, Bytes{64}, handle});
    // P1 03 asks for a signature and P1 07 only checks the handle; both end with Le 0000.
    EXPECT_EQ(dev.sent[1].second, cat({hx("00 02 03 00 00 00 81"), body, hx("0000")}));
    EXPECT_EQ(dev.sent[2].second, cat({hx("00 02 07 00 00 00 81"), body, hx("0000")}));
}

// The last two bytes of an answer are the status word and anything before them is data: "AABB
// 6A80" gives code 0x6A80 with data AABB, and the one-byte answer "90" is too short to hold a
// status word.
TEST(Ctap1Wire, StatusOtherThan9000IsApduError) {
    ScriptedDevice dev;
    Ctap1 ctap(dev);
    dev.answers = {hx("6985"), hx("AABB 6A80"), hx("90")};
    try {
        ctap.send_apdu(0, 0x01);
        FAIL();
    } catch (const ApduError& e) {
        EXPECT_EQ(e.code(), 0x6985);
        EXPECT_TRUE(e.data().empty());
        EXPECT_STREQ(e.what(), "APDU error: 0x6985 0 bytes of data");
    }
    try {
        ctap.send_apdu(0, 0x02, 0x03);
        FAIL();
    } catch (const ApduError& e) {
        EXPECT_EQ(e.code(), static_cast<uint16_t>(APDU::WRONG_DATA));
        EXPECT_EQ(e.data(), hx("AABB"));
        EXPECT_STREQ(e.what(), "APDU error: 0x6A80 2 bytes of data");
    }
    EXPECT_THROW(ctap.send_apdu(), std::runtime_error);  // no status word at all
}

// Client and application parameters must be 32 bytes, the key handle at most 255 bytes, and APDU
// data at most 65535 bytes; each case below breaks one rule.
TEST(Ctap1Wire, BadParametersAreRefusedBeforeSending) {
    ScriptedDevice dev;
    Ctap1 ctap(dev);
    const Bytes ok(32, 1);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"short client_param", [&] { ctap.register_(Bytes(31, 1), ok); }},
        {"long app_param", [&] { ctap.register_(ok, Bytes(33, 1)); }},
        {"empty client_param", [&] { ctap.authenticate({}, ok, Bytes(16, 2)); }},
        {"long app_param", [&] { ctap.authenticate(ok, Bytes(64, 1), Bytes(16, 2)); }},
        {"key handle of 256 bytes", [&] { ctap.authenticate(ok, ok, Bytes(256, 2)); }},
        {"key handle of 300 bytes", [&] { ctap.authenticate(ok, ok, Bytes(300, 2), true); }},
        {"APDU data over 65535 bytes", [&] { ctap.send_apdu(0, 1, 0, 0, Bytes(65536, 0)); }},
    };
    // Every case must throw invalid_argument; the empty sent list checked next shows none of them
    // reached the device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.call(), std::invalid_argument);
    }
    EXPECT_TRUE(dev.sent.empty());
    // 255 bytes is the most the length byte can say.
    dev.answers = {hx("01 00000001 30 9000")};
    ctap.authenticate(ok, ok, Bytes(255, 2));
    ASSERT_EQ(dev.sent.size(), 1u);
    // Offset 71 is the handle-length byte: 7 bytes of header and length, then 32 + 32 bytes of
    // parameters.
    EXPECT_EQ(dev.sent[0].second[64 + 7], 0xFF);
    // 7 header and length bytes, 65 for the two parameters and the length byte, 255 handle bytes
    // and a 2-byte Le give 329.
    EXPECT_EQ(dev.sent[0].second.size(), 7u + 65 + 255 + 2);
}

// ---------------------------------------------------------------- RegistrationData layout

const Bytes POINT = cat({Bytes{0x04}, Bytes(64, 0x11)});

/// 05 | point | L | handle | rest.
Bytes registration(const Bytes& handle, const Bytes& rest) {
    // The handle length is held in a single byte, so the handles used with this stay under 256
    // bytes.
    return cat({Bytes{0x05}, POINT, Bytes{uint8_t(handle.size())}, handle, rest});
}

// The certificate length comes from its DER header and the signature is whatever follows. For
// example 30 82 01F4 gives 4 header bytes plus 0x1F4, 500 bytes; 30 10 gives 2 + 16 = 18. A length
// past the end of the data cuts the certificate there, leaving an empty signature.
TEST(RegistrationData, CertificateLengthFromItsHeader) {
    struct Case {
        const char* name;
        Bytes rest;        // what follows the key handle
        size_t cert_size;  // expected certificate size; the signature is the rest
    };
    const Bytes sig = hx("3045022100AA");
    auto body = [](size_t n) { return Bytes(n, 0x5A); };
    const Case cases[] = {
        {"long form 82 01F4", cat({hx("3082 01F4"), body(0x1F4), sig}), 0x1F4 + 4},
        {"short form", cat({hx("3010"), body(0x10), sig}), 0x12},
        {"first length byte 80 counts as 128", cat({hx("3080"), body(128), sig}), 130},
        {"long form 81 90", cat({hx("3081 90"), body(0x90), sig}), 0x90 + 3},
        {"certificate longer than the data: cut", cat({hx("3082 FFFF"), body(20)}), 24},
        {"length bytes cut by the end", hx("3084 0102"), 4},
        {"127 length bytes of FF: no overflow, cut", cat({hx("30FF"), Bytes(127, 0xFF), body(3)}),
         2 + 127 + 3},
        {"9 length bytes, leading zeros", cat({hx("3089 0000000000000000 02"), body(2), sig}),
         2 + 9 + 2},
        {"nothing after the header", hx("3005"), 2},
    };
    const Bytes handle = hx("0102030405");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The public key and key handle must parse the same whatever the certificate header holds.
        const RegistrationData r(registration(handle, c.rest));
        EXPECT_EQ(r.public_key, POINT);
        EXPECT_EQ(r.key_handle, handle);
        ASSERT_EQ(r.certificate.size(), c.cert_size);
        EXPECT_EQ(r.certificate, Bytes(c.rest.begin(), c.rest.begin() + c.cert_size));
        EXPECT_EQ(r.signature, Bytes(c.rest.begin() + c.cert_size, c.rest.end()));
        // bytes() must give back the input exactly, even when the certificate was cut.
        EXPECT_EQ(r.bytes(), registration(handle, c.rest));
    }
}

// Each case must fail with invalid_argument and this exact message; a handle length running past
// the end is reported as a missing certificate.
TEST(RegistrationData, ShortAnswers) {
    struct Case {
        const char* name;
        Bytes data;
        std::string message;
    };
    const Case cases[] = {
        {"reserved byte 04", cat({Bytes{0x04}, POINT, hx("00 3000")}), "Reserved byte != 0x05"},
        {"empty", {}, "Not enough data to read (need: 1, had: 0)."},
        {"66 bytes: no key-handle length", cat({Bytes{0x05}, POINT}),
         "Not enough data to read (need: 1, had: 0)."},
        {"no certificate", registration(hx("01"), {}), "Not enough data to read the certificate"},
        {"certificate tag only", registration(hx("01"), hx("30")),
         "Not enough data to read the certificate"},
        {"key-handle length past the end", cat({Bytes{0x05}, POINT, Bytes{200}, hx("3003AABBCC")}),
         "Not enough data to read the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ADD_FAILURE fires only if the constructor returns; an exception of any other type leaves
        // the test and fails it.
        try {
            RegistrationData bad(c.data);
            ADD_FAILURE() << "parsed";
        } catch (const std::invalid_argument& e) { EXPECT_EQ(e.what(), c.message); }
    }
}

// The certificate 3001 EE has a one-byte body, so it takes three bytes and 3044 is left as the
// signature. In text form the hex is lowercase, and the point is 04 followed by 64 bytes of 0x11,
// that is 128 '1' characters.
TEST(RegistrationData, TextFormsAndBase64) {
    const RegistrationData r(registration(hx("ABCD"), hx("3001 EE 3044")));
    EXPECT_EQ(r.to_string(), "RegistrationData(public_key: h'04" + std::string(128, '1') +
                                 "', key_handle: h'abcd', certificate: h'3001ee', signature: "
                                 "h'3044')");
    std::ostringstream os;
    os << r;
    EXPECT_EQ(os.str(), r.to_string());
    // b64() leaves out the padding, and from_b64 must still read it back to an equal record.
    EXPECT_EQ(r.b64().find('='), std::string::npos);
    EXPECT_EQ(RegistrationData::from_b64(r.b64()), r);
    EXPECT_THROW(RegistrationData::from_b64("*"), std::invalid_argument);
}

// Byte 0 is user presence, bytes 1 to 4 a big-endian counter (0000002A is 42) and the rest the
// signature; five bytes with no signature still parse, fewer throw.
TEST(SignatureData, FieldsTextAndShortAnswers) {
    const SignatureData s(hx("01 0000002A 304402"));
    EXPECT_EQ(s.user_presence, 1);
    EXPECT_EQ(s.counter, 42u);
    EXPECT_EQ(s.signature, hx("304402"));
    EXPECT_EQ(s.to_string(),
              "SignatureData(user_presence: 0x01, counter: 42, signature: h'304402')");
    EXPECT_EQ(SignatureData(hx("00 FFFFFFFF")).counter, 0xFFFFFFFFu);
    EXPECT_EQ(SignatureData::from_b64(s.b64()), s);
    EXPECT_THROW(SignatureData(hx("01 000000")), std::invalid_argument);
    EXPECT_THROW(SignatureData(Bytes{}), std::invalid_argument);
}

// ---------------------------------------------------------------- signature checks

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey ec_key(const char* curve) { return Pkey(EVP_EC_gen(curve)); }

// The buffer fits the 65-byte P-256 point 04 | x | y and is cut to the length OpenSSL reports; the
// caller checks the size.
Bytes point_of(EVP_PKEY* key) {
    Bytes p(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", p.data(), p.size(), &len);
    p.resize(len);
    return p;
}

// The first EVP_DigestSign call with a null buffer only gives the maximum length; the second
// writes the signature, and the resize keeps just the bytes written, because DER ECDSA signatures
// vary in length.
Bytes sign(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

/// A self-signed certificate (DER) for `key`.
Bytes certificate(EVP_PKEY* key) {
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("U2F test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// The attestation key signs the registration message and its certificate goes into the record, so
// verify(app, client) checks against that certificate; swapping the two parameters changes the
// message and must fail.
TEST(Ctap1Signatures, RegistrationAndAuthenticationVerify) {
    const Bytes app(32, 0xA1), client(32, 0xC1), handle = hx("00112233445566778899");
    Pkey att = ec_key("P-256"), cred = ec_key("P-256");
    const Bytes cert = certificate(att.get()), point = point_of(cred.get());
    ASSERT_EQ(point.size(), 65u);
    const Bytes att_sig = sign(att.get(), u2f::registration_message(app, client, handle, point));
    const RegistrationData reg(
        cat({Bytes{0x05}, point, Bytes{uint8_t(handle.size())}, handle, cert, att_sig}));
    EXPECT_EQ(reg.certificate, cert);
    EXPECT_EQ(reg.signature, att_sig);
    reg.verify(app, client);
    EXPECT_THROW(reg.verify(client, app), cose::InvalidSignature);

    // Presence 01 and counter 7; the credential key signs app | presence | counter | client.
    const Bytes head = hx("01 00000007");
    const SignatureData auth(cat({head, sign(cred.get(), cat({app, head, client}))}));
    auth.verify(app, client, reg.public_key);
    EXPECT_THROW(auth.verify(app, Bytes(32, 0), reg.public_key), cose::InvalidSignature);
    Bytes tampered = auth.bytes();
    tampered[4] ^= 1;  // the counter is signed
    EXPECT_THROW(SignatureData(tampered).verify(app, client, reg.public_key),
                 cose::InvalidSignature);
    // A 64-byte value is not a 65-byte point and must fail with runtime_error.
    EXPECT_THROW(auth.verify(app, client, Bytes(64, 4)), std::runtime_error);
}

TEST(U2fMessage, LayoutAndCertificateChecks) {
    // The message is 00, the application, the client, the handle and the point, joined with no
    // lengths.
    EXPECT_EQ(u2f::registration_message(hx("AA"), hx("CC"), hx("1122"), hx("04FF")),
              hx("00 AA CC 1122 04FF"));
    const Bytes app(32, 1), client(32, 2), handle = hx("01"), point(65, 4), sig = hx("3000");
    Pkey p384 = ec_key("P-384");
    struct Case {
        const char* name;
        Bytes cert;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not DER", hx("3082FFFF00")},
        {"P-384 key", certificate(p384.get())},
    };
    // Certificate faults must throw runtime_error but not InvalidSignature; that handler comes
    // first so a bad-signature report is flagged before the runtime_error handler can take it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            u2f::verify_registration_signature(app, client, handle, point, c.cert, sig);
            ADD_FAILURE() << "accepted";
        } catch (const cose::InvalidSignature&) {
            ADD_FAILURE() << "a certificate fault reported as a bad signature";
        } catch (const std::runtime_error&) {}
    }
}

}  // namespace
}  // namespace qzfido2::ctap1
