// libFuzzer target: the data of one barcode through the otpauth URI rules, and the same
// bytes through percent-decoding, UTF-8 validation and Base32 on their own. Besides
// memory errors it traps when a decoded result breaks what the record relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/codec/otpauth_codec.hpp"
#include "fuzz_support.hpp"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool ascii_upper_only(const std::string& s) {
    for (char c : s)
        if (c >= 'a' && c <= 'z') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    using namespace qorvan::otpauth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto acc = parse(text)) {
        require(acc->type == "TOTP" || acc->type == "HOTP");
        require(ascii_upper_only(acc->algorithm));
        // every text of the account is printed in the record: it must be UTF-8
        for (const auto* s :
             {&acc->header, &acc->issuer, &acc->algorithm, &acc->digits, &acc->period})
            require(valid_utf8(*s));
    }
    const bool utf8 = valid_utf8(text);
    for (bool plus : {false, true}) {
        const std::string decoded = percent_decode(text, plus);
        require(!utf8 || valid_utf8(decoded));
        require(decoded.size() <= text.size());  // "%FF" -> U+FFFD keeps three bytes
    }
    if (auto b = base32_decode(text)) {
        require(size % 8 == 0);
        const std::size_t chars = text.find_last_not_of('=') + 1;
        require(b->size() == (chars == 0 ? 0 : chars * 5 / 8));
    }
    if (auto b = decode_secret(text)) require(b->size() <= size * 5 / 8 + 5);
    return 0;
}
