// The PSKC reader of the seed library, linked directly: RFC 6030's own examples, the bounds
// on what a container may ask of the password derivation and of memory, and the base64 and
// padding rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pskc.hpp"
#include "utils/codec/hex.hpp"

namespace {

/// A password container whose PBKDF2 parameters are given; its single value does not
/// decrypt under any key, so only the parameter checks decide between the results.
std::string derived(const std::string& iterations, const std::string& key_length,
                    const std::string& salt = "c2FsdHNhbHQ=") {
    return "<pskc:KeyContainer xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\" "
           "xmlns:x=\"http://www.w3.org/2001/04/xmlenc#\"><pskc:EncryptionKey><DerivedKey>"
           "<KeyDerivationMethod Algorithm=\"http://www.rsasecurity.com/rsalabs/pkcs/schemas/"
           "pkcs-5v2-0#pbkdf2\"><PBKDF2-params><Salt><Specified>" +
           salt + "</Specified></Salt><IterationCount>" + iterations +
           "</IterationCount><KeyLength>" + key_length +
           "</KeyLength></PBKDF2-params></KeyDerivationMethod></DerivedKey></pskc:EncryptionKey>"
           "<pskc:MACMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"><pskc:MACKey>"
           "<x:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/>"
           "<x:CipherData><x:CipherValue>" +
           std::string(64, 'A') +
           "</x:CipherValue></x:CipherData></pskc:MACKey></pskc:MACMethod><pskc:KeyPackage>"
           "<pskc:Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:hotp\"><pskc:Data>"
           "<pskc:Secret><pskc:EncryptedValue><x:EncryptionMethod Algorithm=\"http://www.w3.org/"
           "2001/04/xmlenc#aes128-cbc\"/><x:CipherData><x:CipherValue>" +
           std::string(64, 'A') +
           "</x:CipherValue></x:CipherData></pskc:EncryptedValue><pskc:ValueMAC>AAAA"
           "</pskc:ValueMAC></pskc:Secret></pskc:Data></pskc:Key></pskc:KeyPackage>"
           "</pskc:KeyContainer>";
}

int parse(const std::string& xml) {
    qzauthng::Container c;
    return qzauthng::parse_container(xml.data(), xml.size(), nullptr, "password", c);
}

TEST(PskcCore, Pbkdf2ParametersAreBounded) {
    // Within the bounds the derivation runs and the key is simply wrong.
    EXPECT_EQ(parse(derived("10", "16")), qzauthng::ERR_KEY);
    struct Case {
        std::string iterations, key_length, salt;
        int result;
    } cases[] = {
        {"0", "16", "c2FsdHNhbHQ=", qzauthng::ERR_UNSUPPORTED},
        {"10000001", "16", "c2FsdHNhbHQ=", qzauthng::ERR_UNSUPPORTED},  // would run for seconds
        {"4294967295", "16", "c2FsdHNhbHQ=", qzauthng::ERR_UNSUPPORTED},
        {"-1", "16", "c2FsdHNhbHQ=", qzauthng::ERR_UNSUPPORTED},
        {"10", "20", "c2FsdHNhbHQ=", qzauthng::ERR_UNSUPPORTED},
        {"10", "1000000000", "c2FsdHNhbHQ=", qzauthng::ERR_UNSUPPORTED},  // huge allocation
        {"10", "16", std::string(1368, 'A'), qzauthng::ERR_XML},          // 1026-byte salt
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(derived(c.iterations, c.key_length, c.salt)), c.result)
            << c.iterations << " " << c.key_length;
}

TEST(PskcCore, Base64AndPadding) {
    qzauthng::Bytes out;
    EXPECT_TRUE(qzauthng::base64_decode(" MTIz\n NA== ", out));
    EXPECT_EQ(out, (qzauthng::Bytes{'1', '2', '3', '4'}));
    for (const char* bad : {"MTIzNA", "MTIzNA=", "MT=z", "MTIzNB==", "MTI*"})
        EXPECT_FALSE(qzauthng::base64_decode(bad, out)) << bad;
}

/// What one decoded record shows: "SERIAL TYPE DIGITS INTERVAL SECRETHEX", or "-" for a
/// record that does not read or decode.
std::vector<std::string> decoded(const qzauthng::Container& c) {
    std::vector<std::string> out;
    for (const auto& r : c.records) {
        std::uint8_t key[MAX_TOKENKEY_SIZE] = {};
        std::uint32_t len = 0;
        if (!r.ok || qzauthng::decode_secret(c, r, key, len) != qzauthng::OK) {
            out.push_back("-");
            continue;
        }
        std::ostringstream s;
        s << r.serial() << " " << int(r.token_type) << " " << int(r.digits) << " " << r.interval
          << " ";
        s << qorvan::hex::encode({key, len}, qorvan::hex::Case::lower);
        out.push_back(s.str());
    }
    return out;
}

std::string read_figure(const std::string& name) {
    std::ifstream in(std::string(QZ_RFC6030_DIR) + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PskcCore, Rfc6030ExamplesDecode) {
    const std::string secret = "3132333435363738393031323334353637383930";  // "1234...890"
    const qzauthng::SecretBytes psk{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56,
                                    0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
    struct Case {
        const char* file;
        const qzauthng::SecretBytes* psk;
        const char* password;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"figure2.pskc", nullptr, nullptr, {" 0 6 0 " + secret}},
        {"figure3.pskc", nullptr, nullptr, {"987654321 0 8 0 " + secret}},
        // The PIN key is read (its algorithm is not an OTP one: the back end skips it).
        {"figure5.pskc",
         nullptr,
         nullptr,
         {"987654321 0 8 0 " + secret, "987654321 99 4 0 31323334"}},
        {"figure6.pskc", &psk, nullptr, {"987654321 0 8 0 " + secret}},
        {"figure7.pskc", nullptr, "qwerty", {"987654321 0 8 0 " + secret}},  // empty <PRF/>
        {"figure9.pskc", nullptr, nullptr, {"0755225266 0 6 0 " + secret}},
        {"figure10.pskc",
         nullptr,
         nullptr,
         {"654321 0 8 0 " + secret, "654321 0 8 0 " + secret, "654321 0 8 0 " + secret}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string xml = read_figure(c.file);
        ASSERT_FALSE(xml.empty());
        qzauthng::Container out;
        ASSERT_EQ(qzauthng::parse_container(xml.data(), xml.size(), c.psk, c.password, out),
                  qzauthng::OK);
        EXPECT_EQ(decoded(out), c.records);
    }
    // Figure 7 with a wrong password, and with the PRF named outright or left out.
    const std::string fig7 = read_figure("figure7.pskc");
    qzauthng::Container out;
    EXPECT_EQ(qzauthng::parse_container(fig7.data(), fig7.size(), nullptr, "Qwerty", out),
              qzauthng::ERR_KEY);
    for (const std::string prf :
         {"", "<PRF Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>"}) {
        std::string xml = fig7;
        xml.replace(xml.find("<PRF/>"), 6, prf);
        qzauthng::Container c;
        ASSERT_EQ(qzauthng::parse_container(xml.data(), xml.size(), nullptr, "qwerty", c),
                  qzauthng::OK);
        EXPECT_EQ(decoded(c), std::vector<std::string>{"987654321 0 8 0 " + secret});
    }
}

/// A plain container of `packages` (KeyPackage bodies) with serials, ...
std::string plain_container(const std::vector<std::string>& extras) {
    std::string xml = "<KeyContainer xmlns=\"urn:ietf:params:xml:ns:keyprov:pskc\">";
    for (std::size_t i = 0; i < extras.size(); ++i)
        xml +=
            "<KeyPackage><DeviceInfo><SerialNo>A-" + std::to_string(i) +
            "</SerialNo></DeviceInfo><Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:hotp\">"
            "<Data><Secret><PlainValue>MTIz</PlainValue></Secret></Data>" +
            extras[i] + "</Key></KeyPackage>";
    return xml + "</KeyContainer>";
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    while (n--) out += s;
    return out;
}

TEST(PskcCore, OnePartExpandsToABoundedSize) {
    // Just within the bounds, and one element or byte past them: that record only fails.
    const std::size_t elements = qzauthng::MAX_PART_ELEMENTS - 7;  // the package has 7 more
    const std::size_t bytes = qzauthng::MAX_PART_BYTES - 200;
    const std::vector<std::string> extras = {
        repeat("<x/>", elements),
        repeat("<x/>", elements + 1),
        "<Extension>" + std::string(bytes, 'a') + "</Extension>",
        "<Extension>" + std::string(bytes + 200, 'a') + "</Extension>",
        "<Extension a=\"" + std::string(bytes + 200, 'a') + "\"/>",
        "",
    };
    const std::string xml = plain_container(extras);
    qzauthng::Container c;
    ASSERT_EQ(qzauthng::parse_container(xml.data(), xml.size(), nullptr, nullptr, c), qzauthng::OK);
    const std::vector<std::string> want = {"A-0 0 6 0 313233", "-", "A-2 0 6 0 313233", "-", "-",
                                           "A-5 0 6 0 313233"};
    EXPECT_EQ(decoded(c), want);
    // An EncryptionKey or MACMethod past the bound refuses the container.
    for (const char* part : {"EncryptionKey", "MACMethod"}) {
        std::string big = plain_container({""});
        big.insert(big.find("<KeyPackage>"), std::string("<") + part + ">" +
                                                 repeat("<x/>", qzauthng::MAX_PART_ELEMENTS) +
                                                 "</" + part + ">");
        qzauthng::Container d;
        EXPECT_EQ(qzauthng::parse_container(big.data(), big.size(), nullptr, nullptr, d),
                  qzauthng::ERR_XML)
            << part;
    }
}

/// IV || AES-128-CBC of `plain` (whole blocks, no padding added) under a fixed key.
qzauthng::Bytes cbc(const qzauthng::Bytes& key, const qzauthng::Bytes& plain) {
    qzauthng::Bytes out(16, 0x42);  // the IV
    out.resize(16 + plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), out.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(PskcCore, PaddingLengthMustBeOneToSixteen) {
    const qzauthng::Bytes key(16, 7);
    qzauthng::Bytes block(16, 0xA5);  // the other padding bytes are arbitrary
    struct Case {
        std::uint8_t last;
        bool ok;
        std::size_t length;
    } cases[] = {{1, true, 15}, {16, true, 0}, {0, false, 0}, {17, false, 0}, {0xFF, false, 0}};
    for (const auto& c : cases) {
        block.back() = c.last;
        qzauthng::SecretBytes plain;
        EXPECT_EQ(qzauthng::aes_cbc_decrypt(key, cbc(key, block), plain), c.ok) << int(c.last);
        EXPECT_EQ(plain.size(), c.length) << int(c.last);
    }
}

}  // namespace
