// libFuzzer target of the seed library's PSKC reader: the XML pass (streaming reader,
// expanded key packages, base64, numbers) and the crypto paths (pre-shared key and
// password, MAC key, value MACs, CBC padding). Every record of a container that opens is
// decoded. Seeds: fuzz/corpus/seed_pskc_fuzz/ (key 0123456789abcdef, password "fuzz").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pskc.hpp"

namespace {

/// True when the input asks for more PBKDF2 iterations than a fuzz run can afford.
bool too_many_iterations(std::string_view xml) {
    for (auto pos = xml.find("IterationCount>"); pos != std::string_view::npos;
         pos = xml.find("IterationCount>", pos + 1)) {
        std::size_t i = pos + 15, digits = 0;
        while (i < xml.size() && xml[i] == '0') ++i;
        while (i + digits < xml.size() && xml[i + digits] >= '0' && xml[i + digits] <= '9')
            ++digits;
        if (digits > 4) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* xml = reinterpret_cast<const char*>(data);
    if (too_many_iterations(std::string_view(xml, size))) return 0;
    static const qzauthng::Bytes psk = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (const qzauthng::Bytes* key : {&psk, static_cast<const qzauthng::Bytes*>(nullptr)}) {
        qzauthng::Container c;
        if (qzauthng::parse_container(xml, size, key, key ? nullptr : "fuzz", c) != qzauthng::OK)
            continue;
        for (const auto& rec : c.records) {
            std::uint8_t secret[MAX_TOKENKEY_SIZE];
            std::uint32_t len = 0;
            if (qzauthng::decode_secret(c, rec, secret, len) == qzauthng::OK &&
                (len == 0 || len > MAX_TOKENKEY_SIZE))
                std::abort();
            if (rec.serial.size() > MAX_TOKENSN_LEN && rec.ok) std::abort();
        }
    }
    return 0;
}
