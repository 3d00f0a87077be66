// SHA-256 and HMAC-SHA-256 through OpenSSL (declared in qzfido2/utils.hpp).
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "qzfido2/utils.hpp"

namespace qzfido2 {

// Fills a 32-byte buffer in one EVP_Digest call and throws if OpenSSL reports failure.
Bytes sha256(std::span<const uint8_t> data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

Bytes hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    unsigned int len = 0;
    // An empty span may hand out a null data() pointer, so the address of this static byte is
    // passed instead; the length passed stays 0, so the byte is never read.
    static const uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              data.empty() ? &empty : data.data(), data.size(), out.data(), &len))
        throw std::runtime_error("HMAC-SHA-256 failed");
    return out;
}

}  // namespace qzfido2
