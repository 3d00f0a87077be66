// Fuzzes what the `otp` commands make of the key's answers: LIST (both forms), GET
// DEFAULT, CALCULATE (HOTP, TOTP, challenge-response, static password), and the TOTP
// wall-clock text. Byte 0 picks the command and its options, the rest is a sequence of
// answers, each: status word (2 bytes), length (1 byte), data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qorvan/otp/otp.hpp"
#include "utils/codec/otp_codec.hpp"
#include "qorvan/front/record.hpp"
#include "utils/transport/apdu_channel.hpp"
#include "fuzz_support.hpp"

using namespace qorvan;

namespace {

/// A key whose answers come from the fuzzer's bytes, in order; then no answer (FFFF).
class ScriptedKey : public ApduChannel {
public:
    ScriptedKey(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string&) override {
        if (end_ - p_ < 3) return {{}, 0xFFFF};
        const std::uint32_t sw = std::uint32_t{p_[0]} << 8 | p_[1];
        const std::size_t n = std::min<std::size_t>(p_[2], static_cast<std::size_t>(end_ - p_ - 3));
        Bytes r(p_ + 3, p_ + 3 + n);
        p_ += 3 + n;
        return {r, sw};
    }
    bool close() override { return true; }

private:
    const std::uint8_t* p_;    ///< next answer
    const std::uint8_t* end_;  ///< end of the answers
};

const char* const kTypes[] = {"hotp", "totp", "challenge_response", "static_password"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    ScriptedKey key(data + 1, size - 1);
    try {
        switch (pick % 4) {
        case 0: (void)repr(otp::list(key)); break;
        case 1: (void)repr(otp::get_default(key, (pick >> 2) & 1 ? 1 : 0)); break;
        case 2: {
            otp::CalcOptions o;
            o.type = kTypes[(pick >> 2) % 4];
            o.name = "616263";
            o.challenge = (pick >> 4) & 1 ? "2020-02-02 00:02:00" : "0102";
            (void)repr(otp::calc(key, o));
            break;
        }
        default: {
            // The TOTP challenge text itself, with a period from the next byte.
            const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
            try {
                (void)otp::totp_counter(text, pick >> 2);
            } catch (const otp::BadTime&) {}
            (void)otp::truncated_code(Bytes(data + 1, data + size));
            try {
                (void)otp::parse_list(0, Bytes(data + 1, data + size));
            } catch (const otp::MalformedReply&) {}
        }
        }
    } catch (const std::invalid_argument&) {
        // hexadecimal option text the command refuses: not the answer parsers' business
    }
    return 0;
}
