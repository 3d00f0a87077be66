// Barcodes in a grey image, found and decoded by zbar (see qz_zbar.hpp). libzbar (and the
// video and image libraries it pulls in) is opened at the first scan, not at start-up.
#include "utils/platform/qz_zbar.hpp"

#include <zbar.h>

#include <memory>

#include "utils/platform/lazy_library.hpp"

namespace qz::barcode {
namespace {

using namespace ::zbar;  // zbar.h declares its C interface there for C++

/// The libzbar functions a scan uses.
struct ZbarApi {
    decltype(&zbar_image_scanner_create) scanner_create = nullptr;          ///< new scanner
    decltype(&zbar_image_scanner_destroy) scanner_destroy = nullptr;        ///< free scanner
    decltype(&zbar_image_scanner_set_config) scanner_set_config = nullptr;  ///< symbology config
    decltype(&zbar_image_create) image_create = nullptr;                    ///< new image
    decltype(&zbar_image_destroy) image_destroy = nullptr;                  ///< free image
    decltype(&zbar_image_set_format) image_set_format = nullptr;            ///< pixel format
    decltype(&zbar_image_set_size) image_set_size = nullptr;                ///< width, height
    decltype(&zbar_image_set_data) image_set_data = nullptr;                ///< pixels (borrowed)
    decltype(&zbar_scan_image) scan_image = nullptr;                        ///< the scan
    decltype(&zbar_image_first_symbol) first_symbol = nullptr;              ///< results
    decltype(&zbar_symbol_next) symbol_next = nullptr;                      ///< next result
    decltype(&zbar_symbol_get_data) symbol_data = nullptr;                  ///< decoded bytes
    decltype(&zbar_symbol_get_data_length) symbol_length = nullptr;         ///< their length
    bool ok = false;  ///< every function was found
};

const ZbarApi& zbar_api() {
    static const ZbarApi api = [] {
        static qz::port::LazyLibrary lib("libzbar.so.0");
        ZbarApi a;
        a.scanner_create = lib.get<decltype(a.scanner_create)>("zbar_image_scanner_create");
        a.scanner_destroy = lib.get<decltype(a.scanner_destroy)>("zbar_image_scanner_destroy");
        a.scanner_set_config =
            lib.get<decltype(a.scanner_set_config)>("zbar_image_scanner_set_config");
        a.image_create = lib.get<decltype(a.image_create)>("zbar_image_create");
        a.image_destroy = lib.get<decltype(a.image_destroy)>("zbar_image_destroy");
        a.image_set_format = lib.get<decltype(a.image_set_format)>("zbar_image_set_format");
        a.image_set_size = lib.get<decltype(a.image_set_size)>("zbar_image_set_size");
        a.image_set_data = lib.get<decltype(a.image_set_data)>("zbar_image_set_data");
        a.scan_image = lib.get<decltype(a.scan_image)>("zbar_scan_image");
        a.first_symbol = lib.get<decltype(a.first_symbol)>("zbar_image_first_symbol");
        a.symbol_next = lib.get<decltype(a.symbol_next)>("zbar_symbol_next");
        a.symbol_data = lib.get<decltype(a.symbol_data)>("zbar_symbol_get_data");
        a.symbol_length = lib.get<decltype(a.symbol_length)>("zbar_symbol_get_data_length");
        a.ok = a.scanner_create && a.scanner_destroy && a.scanner_set_config && a.image_create &&
               a.image_destroy && a.image_set_format && a.image_set_size && a.image_set_data &&
               a.scan_image && a.first_symbol && a.symbol_next && a.symbol_data && a.symbol_length;
        return a;
    }();
    return api;
}

struct ScannerFree {
    void operator()(zbar_image_scanner_t* s) const { zbar_api().scanner_destroy(s); }
};
struct ImageFree {
    void operator()(zbar_image_t* i) const { zbar_api().image_destroy(i); }
};

}  // namespace

std::optional<std::vector<qorvan::SecretBytes>> decode_barcodes(const qz::port::GreyImage& image) {
    const ZbarApi& z = zbar_api();
    if (!z.ok || image.width() == 0 || image.height() == 0) return std::nullopt;
    std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(z.scanner_create());
    std::unique_ptr<zbar_image_t, ImageFree> img(z.image_create());
    if (!scanner || !img) return std::nullopt;
    z.scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    z.image_set_format(img.get(), zbar_fourcc('Y', '8', '0', '0'));
    z.image_set_size(img.get(), image.width(), image.height());
    // zbar only reads the pixels; they stay owned (and wiped) by `image`.
    z.image_set_data(img.get(), image.data(), image.size(), nullptr);
    if (z.scan_image(scanner.get(), img.get()) < 0) return std::nullopt;
    std::vector<qorvan::SecretBytes> found;
    for (const zbar_symbol_t* s = z.first_symbol(img.get()); s; s = z.symbol_next(s)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(z.symbol_data(s));
        found.emplace_back(data, data + z.symbol_length(s));
    }
    return found;
}

}  // namespace qz::barcode
