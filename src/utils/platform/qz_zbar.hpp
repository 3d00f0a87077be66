// Barcodes in a grey image, found and decoded by zbar.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "utils/codec/secret_bytes.hpp"
#include "utils/platform/ports.hpp"

namespace qz::barcode {

/// The data of every barcode symbol zbar finds in `image` (every symbology zbar enables
/// by default), in zbar's order. QR codes are read in binary mode: their bytes come back
/// as encoded, without zbar's character-set guessing (which turns UTF-8 into other text).
/// nullopt when zbar fails on the image. The data may hold secrets: it is kept wiped.
std::optional<std::vector<qorvan::SecretBytes>> decode_barcodes(const qz::port::GreyImage& image);

}  // namespace qz::barcode
