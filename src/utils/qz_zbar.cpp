// Barcodes in a grey image, found and decoded by zbar (see qz_zbar.hpp).
#include "utils/qz_zbar.hpp"

#include <zbar.h>

#include <memory>

namespace qz::barcode {
namespace {

using namespace ::zbar;  // zbar.h declares its C interface there for C++

struct ScannerFree {
    void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageFree {
    void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

}  // namespace

std::optional<std::vector<Bytes>> decode_barcodes(const qz::port::GreyImage& image) {
    if (image.width() == 0 || image.height() == 0) return std::nullopt;
    std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(zbar_image_scanner_create());
    std::unique_ptr<zbar_image_t, ImageFree> img(zbar_image_create());
    if (!scanner || !img) return std::nullopt;
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_set_format(img.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(img.get(), image.width(), image.height());
    // zbar only reads the pixels; they stay owned (and wiped) by `image`.
    zbar_image_set_data(img.get(), image.data(), image.size(), nullptr);
    if (zbar_scan_image(scanner.get(), img.get()) < 0) return std::nullopt;
    std::vector<Bytes> found;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(img.get()); s; s = zbar_symbol_next(s)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(zbar_symbol_get_data(s));
        found.emplace_back(data, data + zbar_symbol_get_data_length(s));
    }
    return found;
}

}  // namespace qz::barcode
