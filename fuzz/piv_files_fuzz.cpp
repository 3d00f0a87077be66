// Key and certificate files: arbitrary bytes read as a private key (with and without a
// password), as certificates and as a PEM public key. The readers must refuse, never
// crash, and never wait for a password on the terminal.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "qorvan/piv/piv.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    const qorvan::Bytes file(data, data + size);
    const qorvan::Bytes password{'p', 'w'};
    for (const auto& pw :
         {std::optional<qorvan::Bytes>{}, std::optional<qorvan::Bytes>{password}}) {
        try {
            qorvan::parse_private_key(file, pw);
        }
        QZ_FUZZ_REFUSED
        try {
            for (const auto& c : qorvan::parse_certificates(file, pw)) (void)c;
        }
        QZ_FUZZ_REFUSED
    }
    try {
        qorvan::PKey k = qorvan::parse_pem_public_key(file);
        qorvan::piv::algo_from_public_key(k.get());
    }
    QZ_FUZZ_REFUSED
    return 0;
}
