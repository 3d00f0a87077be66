// libFuzzer target of the seed library's PSKC reader: the XML pass (streaming reader,
// expanded key packages, base64, numbers) and the crypto paths (pre-shared key and
// password, MAC key, value MACs, CBC padding). Every record of a container that opens is
// decoded. Seeds: fuzz/corpus/seed_pskc_fuzz/ (key 0123456789abcdef, password "fuzz"). Every
// iteration count reaches the reader (it refuses more than MAX_PBKDF2_ITERATIONS itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pskc.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    const char* xml = reinterpret_cast<const char*>(data);
    static const qzauthng::SecretBytes psk = {'0', '1', '2', '3', '4', '5', '6', '7',
                                              '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (const qzauthng::SecretBytes* key :
         {&psk, static_cast<const qzauthng::SecretBytes*>(nullptr)}) {
        qzauthng::Container c;
        if (qzauthng::parse_container(xml, size, key, key ? nullptr : "fuzz", c) != qzauthng::OK)
            continue;
        for (const auto& rec : c.records) {
            std::uint8_t secret[MAX_TOKENKEY_SIZE];
            std::uint32_t len = 0;
            if (qzauthng::decode_secret(c, rec, secret, len) == qzauthng::OK &&
                (len == 0 || len > MAX_TOKENKEY_SIZE))
                std::abort();
            if (rec.serial().size() > MAX_TOKENSN_LEN && rec.ok) std::abort();
        }
    }
    return 0;
}
