// Peer check: codes of `otp calc` against the simulated key equal those of oathtool
// (OATH Toolkit) for the same secret, counter and moment. oathtool reads the moment
// with an explicit +0800 offset, so it does the UTC+8 conversion on its own.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "applet_channel.hpp"
#include "qorvan/otp/otp.hpp"
#include "qorvan/front/record.hpp"

namespace otp_test {
namespace {

namespace otp = qorvan::otp;

/// Output of a shell command without its line end.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "popen failed";
    std::string out;
    std::array<char, 128> buf{};
    while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

/// The decimal code of a calc record (INFO holds its ASCII digits as hex).
std::string code_of(const qorvan::Record& rec) {
    if (!rec.contains("INFO")) return "no INFO in " + qorvan::repr(rec);
    std::string code;
    const std::string& info = rec.at("INFO").as_text();
    for (std::size_t i = 1; i < info.size(); i += 2) code += info[i];
    return code;
}

const char* const SECRETS[] = {
    "3132333435363738393031323334353637383930",
    "0badc0ffee",
    "8f2e4b1a9c7d3e6f5a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f",
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
};

/// The simulated OTP application; fails at once when oathtool is not installed.
class OathtoolPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v oathtool").empty())
            FAIL() << "oathtool is missing (scripts/setup.sh installs it)";
    }
    AppletChannel ch;
};

// oathtool's --hotp knows SHA-1 only; HOTP with SHA-256 is its TOTP with one-second steps
// from the epoch, where the moment @N is the counter N (RFC 6238 §4.2 with X = 1, T0 = 0).
TEST_F(OathtoolPeer, HotpMatchesForSuccessiveCounters) {
    int name = 0x40;
    for (const char* hash : {"SHA1", "SHA256"}) {
        for (const char* secret : SECRETS) {
            for (int digits : {6, 8}) {
                const std::string hex_name = hex_text({std::uint8_t(++name)});
                otp::PutOptions put{.slot = 0,
                                    .key = secret,
                                    .hash_algorithm = hash,
                                    .type = "HOTP",
                                    .digits = digits,
                                    .name = hex_name};
                ASSERT_EQ(qorvan::repr(otp::put(ch, put)), "{'SW': '9000'}");
                for (int counter = 0; counter < 5; ++counter) {
                    const auto rec = otp::calc(ch, {.slot = 0, .type = "hotp", .name = hex_name});
                    const std::string d = " -d " + std::to_string(digits) + " ",
                                      c = std::to_string(counter);
                    const std::string peer =
                        std::string(hash) == "SHA1"
                            ? run("oathtool --hotp" + d + "-c " + c + " " + secret)
                            : run("oathtool --totp=sha256 -s 1" + d + "-N @" + c + " " + secret);
                    EXPECT_EQ(code_of(rec), peer)
                        << hash << " " << secret << " digits " << digits << " counter " << c;
                }
            }
        }
    }
}

TEST_F(OathtoolPeer, TotpMatchesAtTheSameMoment) {
    const char* moments[] = {"2020-02-02 00:02:00", "1970-01-01 08:00:59", "2009-02-14 07:31:30",
                             "2033-05-18 11:33:20", "2024-02-29 23:59:59"};
    int name = 0x40;
    for (const char* hash : {"sha1", "sha256"}) {
        for (int digits : {6, 8}) {
            for (const char* secret : SECRETS) {
                const std::string hex_name = hex_text({std::uint8_t(++name)});
                otp::PutOptions put{.slot = 1,
                                    .key = secret,
                                    .hash_algorithm = hash,
                                    .type = "totp",
                                    .digits = digits,
                                    .name = hex_name};
                ASSERT_EQ(qorvan::repr(otp::put(ch, put)), "{'SW': '9000'}");
                for (int period : {30, 60}) {
                    for (const char* when : moments) {
                        const auto rec = otp::calc(ch, {.slot = 1,
                                                        .challenge = when,
                                                        .type = "totp",
                                                        .name = hex_name,
                                                        .period = period});
                        const std::string peer =
                            run(std::string("oathtool --totp=") + hash + " -d " +
                                std::to_string(digits) + " -s " + std::to_string(period) + " -N '" +
                                when + " +0800' " + secret);
                        EXPECT_EQ(code_of(rec), peer)
                            << hash << " " << digits << " " << period << " " << when;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace otp_test
