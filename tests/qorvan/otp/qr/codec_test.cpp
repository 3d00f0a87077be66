// otpauth URIs, Base32, percent-decoding and the scan record, without a screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/codec/otpauth_codec.hpp"
#include "qorvan/otp/qr_code.hpp"
#include "utils/codec/hex.hpp"

namespace {

using qorvan::otpauth::Account;
using qorvan::otpauth::Bytes;

// The same secret in Base32 and in hex, so a decode is checked by comparing hex::encode of its
// bytes with RFC6238_HEX.
constexpr const char* RFC6238 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
constexpr const char* RFC6238_HEX = "3132333435363738393031323334353637383930";

// Copies the chars into Bytes; a literal with NUL bytes keeps them only when the string was built
// with its length.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------------- Base32

TEST(QrBase32, StrictRfc4648Decoding) {
    // A case either names the decoded text or holds nullopt when base32_decode must refuse the
    // input. The accepted inputs end with 6, 4, 3, 1 or 0 '=', the counts a final quantum of 1 to
    // 5 bytes leaves.
    const struct {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        // RFC 4648 §10 test vectors
        {"", ""},
        {"MY======", "f"},
        {"MZXQ====", "fo"},
        {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},
        {"MZXW6YTB", "fooba"},
        {"MZXW6YTBOI======", "foobar"},
        // not Base32
        {"MZXW6YTBOI", std::nullopt},  // not a multiple of eight
        {"MZXW6Y==", std::nullopt},    // two '=' cannot end a quantum
        {"MZX=====", std::nullopt},    // nor five
        {"M=======", std::nullopt},    // nor seven
        {"========", std::nullopt},    // padding alone
        {"MZ=XW6==", std::nullopt},    // '=' inside the data
        {"mzxw6ytb", std::nullopt},    // lower case is upper-cased by the caller, not here
        {"MZXW6YT1", std::nullopt},    // '1' is not in the alphabet
        {"MZXW6YT8", std::nullopt},    // nor '8'
    };
    // A refused input must give an empty optional; an accepted one is asserted present first, so
    // the dereference in the next check never reads an empty optional.
    for (const auto& c : cases) {
        const auto got = qorvan::otpauth::base32_decode(c.text);
        if (!c.want) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, bytes_of(*c.want)) << c.text;
        }
    }
}

// decode_secret takes the text as is, or retries once with '=' added up to a multiple of eight. 26
// characters get six '=', a legal count, and 26 * 5 = 130 bits give 16 bytes; 16 characters need
// no padding and give 10 bytes; 25 would need seven, which no quantum allows.
TEST(QrBase32, SecretGetsOnePaddingRetry) {
    const std::string k26 = "GEZDGNBVGY3TQOJQGEZDGNBVGY";  // 16-byte key without padding
    ASSERT_TRUE(qorvan::otpauth::decode_secret(k26));
    EXPECT_EQ(qorvan::otpauth::decode_secret(k26)->size(), 16u);
    EXPECT_EQ(qorvan::hex::encode(*qorvan::otpauth::decode_secret(RFC6238)), RFC6238_HEX);
    EXPECT_EQ(qorvan::otpauth::decode_secret("GEZDGNBVGY3TQOJQ")->size(), 10u);
    EXPECT_FALSE(qorvan::otpauth::decode_secret(k26.substr(0, 25)));  // 7 '=' would be needed
    EXPECT_FALSE(qorvan::otpauth::decode_secret("MZXW6Y=="));         // already a multiple of 8
}

// ------------------------------------------------------------------- percent-decoding, UTF-8

TEST(QrPercentDecode, RunsOfEscapesAreUtf8WithReplacement) {
    // plus decides whether '+' turns into a space. Escapes that are not '%' and two hex digits
    // stay as written; each run of real escapes becomes bytes that are checked as UTF-8, each
    // ill-formed part giving one U+FFFD while following raw characters are kept.
    const struct {
        const char* in;
        bool plus;
        const char* want;
    } cases[] = {
        {"a%41b", false, "aAb"},
        {"%", false, "%"},
        {"50%", false, "50%"},
        {"%4", false, "%4"},
        {"%zz%4g", false, "%zz%4g"},
        {"%C3%A9t%C3%A9", false, "\xC3\xA9t\xC3\xA9"},
        {"%C3", false, "\xEF\xBF\xBD"},
        {"%C3x", false, "\xEF\xBF\xBDx"},
        {"%E2%82", false, "\xEF\xBF\xBD"},  // one maximal subpart, one U+FFFD
        {"%F0%80%41", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "A"},                                                         // F0 80 is no sequence start
        {"%ED%A0%80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"%2541", false, "%41"},                                       // decoded once only
        {"a+b", false, "a+b"},
        {"a+b%2B", true, "a b+"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qorvan::otpauth::percent_decode(c.in, c.plus), c.want) << c.in;
}

// Refused here: overlong forms (C0 80, E0 80 80), a UTF-16 surrogate (ED A0 80), a code point
// above U+10FFFF (F4 90 80 80), a sequence cut short and a byte never used in UTF-8.
TEST(QrPercentDecode, Utf8Validation) {
    const struct {
        const char* in;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x94\x91", true},
        {"\xC0\x80", false},
        {"\xE0\x80\x80", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xE2\x82", false},
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qorvan::otpauth::valid_utf8(c.in), c.valid) << c.in;
}

// ------------------------------------------------------------------- otpauth URIs

/// The expected account, or none when the URI is to be skipped.
struct UriCase {
    std::string uri;
    // When false, parse must return nothing and no other field is compared.
    bool valid = true;
    // An empty secret_hex or issuer means the account holds none; algorithm, digits and period
    // default to what parse gives when the URI names none.
    std::string type, header, secret_hex, issuer, algorithm = "SHA1", digits = "6", period = "30";
};

/// A URI that is to be skipped.
UriCase bad(std::string uri) {
    UriCase c;
    c.uri = std::move(uri);
    c.valid = false;
    return c;
}

// The scheme matches in any case but the type only in lower case. In these cases the header is
// empty whenever no issuer value is given; mysecret and issuer_name are read as the secret and the
// issuer; a lower-case secret is accepted; a 25-character secret fails even with the padding
// retry.
TEST(QrOtpauth, UriRules) {
    const std::string s = std::string("secret=") + RFC6238;
    const std::vector<UriCase> cases = {
        {"otpauth://totp/ACME:alice?" + s + "&issuer=ACME", true, "TOTP", "alice", RFC6238_HEX,
         "ACME"},
        {"otpauth://hotp/ACME:alice?" + s + "&issuer=ACME&counter=5", true, "HOTP", "alice",
         RFC6238_HEX, "ACME"},
        {"OTPAUTH://totp/x?" + s, true, "TOTP", "", RFC6238_HEX, ""},
        bad("otpauth://TOTP/x?" + s),
        bad("otpauth://steam/x?" + s),
        bad("https://totp/x?" + s),
        bad("otpauth:totp/x?" + s),
        bad("not a uri"),
        {"otpauth://totp/Example:user1?issuer=Example", true, "TOTP", "user1", "", "Example"},
        {"otpauth://totp/Example:user1?" + s, true, "TOTP", "", RFC6238_HEX, ""},
        // the header rule cuts "/" + issuer + ":" only where the label starts so
        {"otpauth://totp/user1?issuer=Ex&" + s, true, "TOTP", "user1", RFC6238_HEX, "Ex"},
        {"otpauth://totp/u?issuer=Example&" + s, true, "TOTP", "u", RFC6238_HEX, "Example"},
        {"otpauth://totp/Other:bob?issuer=ACME&" + s, true, "TOTP", "Other:bob", RFC6238_HEX,
         "ACME"},
        {"otpauth://totp/ACME%3Abob?issuer=ACME&" + s, true, "TOTP", "bob", RFC6238_HEX, "ACME"},
        {"otpauth://totp/x?mysecret=GEZDGNBV&issuer_name=Y", true, "TOTP", "x", "3132333435", "Y"},
        {"otpauth://totp/x?secret=gezdgnbvgy3tqojqgezdgnbvgy3tqojq", true, "TOTP", "", RFC6238_HEX,
         ""},
        bad("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVG"),  // 25 characters
        bad("otpauth://totp/x?secret=GEZDG!BV"),
        {"otpauth://totp/x?" + s + "&algorithm=sha256&digits=8&period=60", true, "TOTP", "",
         RFC6238_HEX, "", "SHA256", "8", "60"},
        // the fragment's values replace the query's
        {"otpauth://totp/x?" + s + "&digits=6#digits=8&issuer=F", true, "TOTP", "x", RFC6238_HEX,
         "F", "SHA1", "8"},
        // first value of a repeated name; empty values and pieces without '=' are dropped
        {"otpauth://totp/x?digits=8&digits=7&period=&issuer&" + s, true, "TOTP", "", RFC6238_HEX,
         "", "SHA1", "8"},
        {"otpauth://totp/x?secret=&digits=8", true, "TOTP", "", "", "", "SHA1", "8"},
        // encoded separators stay data: split first, decode each part once
        {"otpauth://totp/AT%26T:me?issuer=AT%26T&" + s, true, "TOTP", "me", RFC6238_HEX, "AT&T"},
        {"otpauth://totp/x?issuer=A%2BB+C&" + s, true, "TOTP", "x", RFC6238_HEX, "A+B C"},
        {"otpauth://totp/x?issuer=100%2541&" + s, true, "TOTP", "x", RFC6238_HEX, "100%41"},
        {"otpauth://totp/a%3Fb%23c?issuer=Z&" + s, true, "TOTP", "a?b#c", RFC6238_HEX, "Z"},
        {"otpauth://totp/x?issuer=Q%26secret%3DAAAAAAAA&" + s, true, "TOTP", "x", RFC6238_HEX,
         "Q&secret=AAAAAAAA"},
        // UTF-8, raw and encoded; ill-formed escapes become U+FFFD
        {"otpauth://totp/Caf\xC3\xA9:b\xC3\xB8?issuer=Caf\xC3\xA9&" + s, true, "TOTP", "b\xC3\xB8",
         RFC6238_HEX, "Caf\xC3\xA9"},
        {"otpauth://totp/Caf%C3%A9:bo?issuer=Caf%C3%A9&" + s, true, "TOTP", "bo", RFC6238_HEX,
         "Caf\xC3\xA9"},
        {"otpauth://totp/x?issuer=%FF&" + s, true, "TOTP", "x", RFC6238_HEX, "\xEF\xBF\xBD"},
        bad("otpauth://totp/Caf\xE9?" + s),  // the data itself is not UTF-8
    };
    // ASSERT ends the test at the first case whose validity differs, so the field checks below
    // never read an empty optional.
    for (const auto& c : cases) {
        const auto acc = qorvan::otpauth::parse(c.uri);
        ASSERT_EQ(bool(acc), c.valid) << c.uri;
        if (!acc) continue;
        EXPECT_EQ(acc->type, c.type) << c.uri;
        // ACME%3Abob gives bob: the label is decoded before the issuer prefix is cut, while %26,
        // %3F and %23 in other cases stay data because splitting comes first.
        EXPECT_EQ(acc->header, c.header) << c.uri;
        EXPECT_EQ(qorvan::hex::encode(acc->secret), c.secret_hex) << c.uri;
        EXPECT_EQ(acc->issuer, c.issuer) << c.uri;
        EXPECT_EQ(acc->algorithm, c.algorithm) << c.uri;
        EXPECT_EQ(acc->digits, c.digits) << c.uri;
        EXPECT_EQ(acc->period, c.period) << c.uri;
    }
}

// ------------------------------------------------------------------- the record

TEST(QrScanRecord, OutcomeByNumberOfValidAccounts) {
    // The account record gives the secret as hex and digits and period as text. Exactly one valid
    // account gives SW 9000 with it in DATA; none gives 'No valid QR code scanned'; two or more,
    // even the same URI twice, give the multiple-codes answer.
    const std::string good = std::string("otpauth://totp/ACME:alice?issuer=ACME&secret=") + RFC6238;
    const std::string other = "otpauth://hotp/B:bob?issuer=B&secret=GEZDGNBV";
    const std::string account =
        "{'type': 'TOTP', 'header': 'alice', 'secret': '" + std::string(RFC6238_HEX) +
        "', 'issuer': 'ACME', 'algorithm': 'SHA1', 'digits': '6', 'period': '30'}";
    // Symbols that are not otpauth URIs, are not UTF-8 or have a bad secret are skipped and do not
    // count.
    const struct {
        std::vector<std::string> symbols;
        std::string want;
    } cases[] = {
        {{}, "{'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''}"},
        {{"hello", "otpauth://totp/x?secret=1"},
         "{'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''}"},
        {{good}, "{'SW': '9000', 'INFO': '', 'DATA': " + account + "}"},
        {{"\xFF\xFE", good, "http://example.com"},
         "{'SW': '9000', 'INFO': '', 'DATA': " + account + "}"},
        {{good, good}, "{'SW': '80900000', 'INFO': 'Scan to multiple valid QR codes', 'DATA': ''}"},
        {{good, other},
         "{'SW': '80900000', 'INFO': 'Scan to multiple valid QR codes', 'DATA': ''}"},
    };
    for (const auto& c : cases) {
        std::vector<qorvan::SecretBytes> symbols;
        for (const auto& s : c.symbols) symbols.push_back(bytes_of(s));
        EXPECT_EQ(qorvan::repr(qorvan::qr::scan_record(symbols)), c.want);
    }
}

TEST(QrScanRecord, OnlyAccountsAKeyCouldHoldAreValid) {
    // What `otp put` stores (a secret, an algorithm of the key, 6 or 8 digits) and what
    // `otp calc` takes as a TOTP period; anything else is no valid account.
    const std::string base = "otpauth://totp/ACME:alice?issuer=ACME";
    const std::string s = std::string("&secret=") + RFC6238;
    // 199 'A' get one '=' in the retry and give 995 / 8 = 124 bytes, which is accepted; 200 'A'
    // need no padding and give 125 bytes, which is refused. period must be plain positive decimal
    // within int, so 2147483648, %2B30 and 30s fail; an HOTP account ignores period=0 but its
    // digits are still checked.
    const struct {
        std::string uri;
        bool valid;
    } cases[] = {
        {base + s, true},
        {base + s + "&algorithm=sha256&digits=8&period=60", true},
        {base + s + "&period=1", true},
        {base + "&secret=" + std::string(199, 'A'), true},  // 124 bytes
        {base, false},                                      // no secret
        {base + "&secret=", false},
        {base + "&secret=" + std::string(200, 'A'), false},  // 125 bytes
        {base + s + "&algorithm=MD5", false},
        {base + s + "&algorithm=SHA512", false},
        {base + s + "&digits=0", false},
        {base + s + "&digits=20", false},
        {base + s + "&digits=7", false},
        {base + s + "&digits=six", false},
        {base + s + "&period=0", false},
        {base + s + "&period=-30", false},
        {base + s + "&period=%2B30", false},
        {base + s + "&period=30s", false},
        {base + s + "&period=2147483648", false},
        {"otpauth://hotp/ACME:alice?issuer=ACME&counter=1&period=0" + s, true},
        {"otpauth://hotp/ACME:alice?issuer=ACME&digits=0" + s, false},
    };
    for (const auto& c : cases) {
        const std::string rec = qorvan::repr(qorvan::qr::scan_record({bytes_of(c.uri)}));
        // Only the text up to the first comma, the SW entry, is compared, since the INFO and DATA
        // of valid cases differ.
        EXPECT_EQ(rec.substr(0, rec.find(',')), c.valid ? "{'SW': '9000'" : "{'SW': '80900000'")
            << c.uri;
    }
    // An account no key could hold does not make a second valid one.
    const std::string good = base + s;
    // The second URI is refused for digits=0, so the two-symbol scan must give exactly the record
    // of the good one alone.
    EXPECT_EQ(
        qorvan::repr(qorvan::qr::scan_record({bytes_of(good), bytes_of(base + s + "&digits=0")})),
        qorvan::repr(qorvan::qr::scan_record({bytes_of(good)})));
}

/// A screen whose capture fails, or shows a blank picture.
class FakeScreen : public qz::port::ScreenPort {
public:
    explicit FakeScreen(bool works) : works_(works) {}
    // When working, fills a 64 by 48 image with white (255), so scan finds no code; otherwise
    // fails with a fixed error text.
    bool capture(qz::port::GreyImage& image, std::string& error) override {
        if (!works_) {
            error = "no X display (DISPLAY is not set)";
            return false;
        }
        image.reset(64, 48);
        for (unsigned y = 0; y < 48; ++y) std::fill(image.row(y), image.row(y) + 64, 255);
        return true;
    }

private:
    bool works_;  ///< whether capture succeeds
};

// scan puts 'Screen capture failed: ' before the capture's error, gives its own text for a null
// screen, and answers with the no-code record for a blank picture; every outcome is an SW 80900000
// record with empty DATA.
TEST(QrScanRecord, CaptureFailureStillAnswers) {
    FakeScreen broken(false), blank(true);
    EXPECT_EQ(qorvan::repr(qorvan::qr::scan(&broken)),
              "{'SW': '80900000', 'INFO': 'Screen capture failed: no X display (DISPLAY is not "
              "set)', 'DATA': ''}");
    EXPECT_EQ(
        qorvan::repr(qorvan::qr::scan(nullptr)),
        "{'SW': '80900000', 'INFO': 'Screen capture failed: no screen to capture', 'DATA': ''}");
    EXPECT_EQ(qorvan::repr(qorvan::qr::scan(&blank)),
              "{'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''}");
}

// Two scans into the same kept image: each leaves it at the full 64 * 48 size for reuse, but every
// pixel set to zero.
TEST(QrScanRecord, TheKeptImageIsWipedAfterEachScan) {
    FakeScreen blank(true);
    qz::port::GreyImage kept;
    for (int scan = 0; scan < 2; ++scan) {
        qorvan::qr::scan(&blank, kept);
        ASSERT_EQ(kept.size(), 64u * 48u);  // kept for the next scan...
        EXPECT_TRUE(std::all_of(kept.data(), kept.data() + kept.size(),
                                [](std::uint8_t b) { return b == 0; }));  // ...but wiped
    }
}

}  // namespace
