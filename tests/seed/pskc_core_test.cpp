// The PSKC reader of the seed library, linked directly: the bounds on what a container
// may ask of the password derivation, and the base64 and padding rules.
#include <gtest/gtest.h>

#include <string>

#include "pskc.hpp"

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

}  // namespace
