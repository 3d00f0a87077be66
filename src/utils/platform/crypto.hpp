// The one SHA-256 of the back end, the seed library and the simulated key (on OpenSSL).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace qorvan {

/// SHA-256 of `data` (32 bytes). Throws std::runtime_error "SHA-256 failed" when OpenSSL
/// fails (out of memory).
inline std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(32);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

/// SHA-256 of the bytes of `text`.
inline std::vector<std::uint8_t> sha256(std::string_view text) {
    return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace qorvan
