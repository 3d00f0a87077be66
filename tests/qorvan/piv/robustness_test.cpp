// Broken cards: a software card whose answers are cut short, re-tagged, refused or turned
// into endless 61xx at random. Every command still ends with one record, never a crash
// or a hang. Fixed seed, so a failure repeats; run under QZ_SANITIZE=ON to catch
// out-of-bounds reads as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "card.hpp"

namespace piv_test {
namespace {

namespace fs = std::filesystem;

TEST(PivRobustness, CommandsSurviveBrokenAnswers) {
    const fs::path dir = fs::temp_directory_path() / ("piv_robust_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A fixed seed gives the same corruptions in the same order on every run, so a failing round
    // repeats.
    std::mt19937 rng(20261214);
    SoftCard card;
    // The wrapper calls this copy of the card's own script; calling card.script inside the wrapper
    // would call the wrapper itself.
    auto soft = card.script;
    card.script = [&](const Bytes& apdu) {
        auto a = soft(apdu);
        // Cases 0 to 4 each come with odds 1/8, so about three answers in eight stay as the card
        // gave them.
        switch (rng() % 8) {
        case 0:
            // Cuts the data to a length from 0 to size-1, so at least one byte is always lost: 10
            // bytes become 0 to 9.
            if (!a.data.empty()) a.data.resize(rng() % a.data.size());
            break;
        case 1:
            // XOR with 1 to 255 always changes the first byte, so the answer is re-tagged.
            if (!a.data.empty()) a.data[0] ^= std::uint8_t(1 + rng() % 255);
            break;
        // A 61xx status claims more data is waiting, which tests that the fetch loops end.
        case 2: a.sw = 0x6100 | (rng() % 256); break;
        case 3: a.sw = 0x6A80; break;
        case 4:
            // Flips the top bit of a byte after the first, often a length byte; answers of two
            // bytes or less are left alone.
            if (a.data.size() > 2) a.data[1 + rng() % (a.data.size() - 1)] ^= 0x80;
            break;
        default: break;
        }
        return a;
    };
    const piv::AuthOptions auth{kPin, kManagementKey};
    const std::string pub = (dir / "pub.pem").string();
    std::vector<std::function<qorvan::Record(piv::Session&)>> commands = {
        [&](piv::Session& s) {
            return piv::generate_key(
                s, {.slot = 0x9A, .public_key_path = pub, .auth = auth, .algorithm = piv::ECCP256});
        },
        [&](piv::Session& s) {
            std::error_code ec;
            const auto size = fs::file_size(pub, ec);
            // If an earlier generate wrote no file, the text stays empty.
            std::string text(ec ? 0 : size, '\0');
            if (FILE* f = std::fopen(pub.c_str(), "rb")) {
                // Only what was read is kept, so a short read leaves no trailing NULs.
                text.resize(std::fread(text.data(), 1, text.size(), f));
                std::fclose(f);
            }
            return piv::generate_certificate(s, {.slot = 0x9A,
                                                 .public_key_file = Bytes(text.begin(), text.end()),
                                                 .auth = auth,
                                                 .subject = "x"});
        },
        [&](piv::Session& s) { return piv::read_object(s, 0x9A); },
        [&](piv::Session& s) {
            return piv::export_certificate(s, 0x9A, (dir / "c.pem").string(), false);
        },
        [&](piv::Session& s) { return piv::delete_certificate(s, 0x9A, auth); },
        [&](piv::Session& s) { return piv::change_management_key(s, auth, kManagementKey); },
        [&](piv::Session& s) { return piv::has_fingerprint(s); },
        [&](piv::Session& s) { return piv::reset(s); },
    };
    for (int round = 0; round < 150; ++round) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // The log is cleared per command, so the bound below counts that command's APDUs
            // alone.
            card.sent.clear();
            piv::Session s(
                card, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });
            const qorvan::Record rec = commands[i](s);
            ASSERT_FALSE(rec.empty()) << "command " << i;
            ASSERT_EQ(rec.keys().front(), qorvan::Value("SW")) << "command " << i;
            // A bound of 80 APDUs fails any command that loops on 61xx answers.
            ASSERT_LE(card.sent.size(), 80u) << "command " << i << " kept talking";
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace piv_test
