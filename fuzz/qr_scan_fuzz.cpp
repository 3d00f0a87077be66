// libFuzzer target of `qr scan`'s record from the barcode reader's result: the input is cut
// into symbols (one length byte, then that many bytes, as many as the input holds), handed
// to the record builder in the order found, and the record is written in the record
// notation (the account's texts must come out as valid text, whatever the symbols hold).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qorvan/otp/qr_code.hpp"
#include "qorvan/front/record.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    std::vector<qorvan::SecretBytes> symbols;
    for (std::size_t off = 0; off < size;) {
        const std::size_t n = std::min<std::size_t>(data[off], size - off - 1);
        symbols.emplace_back(data + off + 1, data + off + 1 + n);
        off += 1 + n;
    }
    (void)qorvan::repr(qorvan::qr::scan_record(symbols));
    return 0;
}
