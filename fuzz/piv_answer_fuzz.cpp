// Card answers of the PIV application: the first byte picks the parser, the rest is the
// answer. Also runs read-object on a card that answers with the input, in pieces, each with
// the status word the input gives it.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "qorvan/piv/piv.hpp"
#include "fuzz_support.hpp"

namespace {

using qorvan::Bytes;
namespace piv = qorvan::piv;

/// Answers every APDU with the next slice of the input: one length byte, the two status-word
/// bytes (any: 9000, 61xx, 6Cxx, 6A82, 6982...), then that many answer bytes.
class InputCard : public qorvan::ApduChannel {
public:
    InputCard(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string&) override {
        if (pos_ + 3 > n_) return {{}, 0x9000};
        const std::size_t len = std::min<std::size_t>(d_[pos_], n_ - pos_ - 3);
        const std::uint32_t sw = std::uint32_t{d_[pos_ + 1]} << 8 | d_[pos_ + 2];
        Bytes out(d_ + pos_ + 3, d_ + pos_ + 3 + len);
        pos_ += 3 + len;
        return {out, sw};
    }
    bool close() override { return true; }

private:
    const std::uint8_t* d_;
    std::size_t n_, pos_ = 0;
};

template <class F>
void guarded(F f) {
    try {
        f();
    }
    QZ_FUZZ_REFUSED
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    const Bytes answer(data + 1, data + size);
    static const std::uint8_t algos[] = {piv::RSA1024, piv::RSA2048, piv::ECCP256, piv::ECCP384,
                                         piv::TDES};
    switch (data[0] % 6) {
    case 0: {
        const std::uint8_t algo = algos[(data[0] / 6) % 5];
        guarded([&] {
            const auto parts = piv::parse_public_key(algo, answer);
            piv::public_key_from_parts(algo, parts);
        });
        break;
    }
    case 1:
        guarded([&] { piv::signature_of(answer); });
        guarded([&] { piv::witness_of(answer); });
        guarded([&] { piv::challenge_response_of(answer); });
        break;
    case 2:
        guarded([&] { piv::certificate_of_object(piv::object_content(answer)); });
        guarded([&] { piv::read_dict(answer); });
        break;
    case 3:
        guarded([&] { piv::split_signed(answer); });
        guarded([&] { piv::is_pkcs12(answer); });
        break;
    default: {
        InputCard card(data + 1, size - 1);
        piv::Session s(
            card, [](const qorvan::Record&) {}, [](const std::string&) { return ""; });
        guarded([&] { piv::read_object(s, 0x9A); });
        guarded([&] { piv::has_fingerprint(s); });
        break;
    }
    }
    return 0;
}
