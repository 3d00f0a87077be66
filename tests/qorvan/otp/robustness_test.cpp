// Random answers and random commands: the commands never crash on what a key returns,
// and the simulated application never crashes on what a host sends. Fixed seeds, so a
// failure repeats; run under QZ_SANITIZE=ON to catch out-of-bounds reads as well.
#include <gtest/gtest.h>

#include <random>

#include "applet_channel.hpp"
#include "qorvan/otp/otp.hpp"

namespace otp_test {
namespace {

namespace otp = qorvan::otp;

Bytes random_bytes(std::mt19937& rng, std::size_t max_len) {
    Bytes b(std::uniform_int_distribution<std::size_t>(0, max_len)(rng));
    for (auto& x : b) x = std::uint8_t(rng());
    // Bias towards TLV-looking answers: a plausible tag and a length near the rest.
    if (b.size() >= 2 && rng() % 2) b[0] = 0x52, b[1] = std::uint8_t(rng() % (b.size() + 2));
    return b;
}

TEST(OtpRobustness, CommandsSurviveAnyAnswer) {
    std::mt19937 rng(20261214);
    const std::uint32_t sws[] = {0x9000, 0x9000, 0x6700, 0x6A82, 0xFFFF};
    AppletChannel ch;
    ch.script = [&](const std::string&) {
        return AppletChannel::Answer{random_bytes(rng, 24), sws[rng() % 5]};
    };
    for (int i = 0; i < 3000; ++i) {
        ch.sent.clear();
        const qorvan::Record rec = otp::list(ch);
        ASSERT_TRUE(rec.empty() || rec.keys().front() == qorvan::Value("SW"));
        ASSERT_LE(ch.sent.size(), 3u * 2 * 3 + 1) << "three attempts per slot at most";
        const qorvan::Record code = otp::calc(
            ch, {.slot = 0, .challenge = "2020-02-02 00:02:00", .type = "totp", .name = "41"});
        if (code.contains("INFO") && code.at("SW") == qorvan::Value("9000")) {
            ASSERT_TRUE(code.at("INFO").as_text().size() <= 16);
        }
        otp::get_default(ch, 1);
        otp::calc(ch, {.slot = 1, .challenge = "00", .type = "challenge_response", .name = "41"});
    }
}

TEST(OtpRobustness, AppletSurvivesAnyCommand) {
    std::mt19937 rng(4226);
    AppletChannel ch;
    const std::uint8_t ins[] = {0x09, 0x08, 0xE5, 0xE6, 0x17, 0xE7, 0x07, 0xA2, 0xA7};
    // A few credentials so that lookups can succeed.
    for (const char* name : {"41", "42"}) {
        const auto put = parse_apdu(
            hex_bytes(std::string("000900000B") + "5305011006" + "000102" + "5101" + name));
        ASSERT_EQ(ch.applet->process(put, ch.key).sw, 0x9000);
    }
    for (int i = 0; i < 20000; ++i) {
        qz::sim::Apdu a;
        a.ins = ins[rng() % 9];
        a.p1 = std::uint8_t(rng() % 3);
        a.p2 = std::uint8_t(rng() % 4 == 0 ? 0xF0 : rng() % 3);
        a.data = random_bytes(rng, 40);
        if (a.data.size() >= 2 && rng() % 2) a.data[0] = std::uint8_t(0x51 + rng() % 4);
        a.le = rng() % 2 ? 256 : -1;
        const auto r = ch.applet->process(a, ch.key);
        ASSERT_NE(r.sw, 0);
        ASSERT_LE(r.data.size(), 256u);
    }
    // The state it ended with still saves and loads.
    const auto state = ch.applet->save();
    AppletChannel other;
    other.applet->load(state);
    EXPECT_EQ(other.applet->save(), state);
}

}  // namespace
}  // namespace otp_test
