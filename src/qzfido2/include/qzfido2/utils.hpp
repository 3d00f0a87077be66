// Byte helpers shared across the library: hashes and MACs, big-endian integers, URL-safe
// base64 (RFC 4648 §5), hexadecimal, a length-checking reader and the diagnostic logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qzfido2/cbor.hpp"  // Bytes

namespace qzfido2 {

/// SHA-256 digest (32 bytes).
Bytes sha256(std::span<const uint8_t> data);
/// HMAC-SHA-256 (32 bytes).
Bytes hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

/// The unsigned big-endian integer of `value`; throws for an empty input or one whose
/// value exceeds 64 bits.
uint64_t bytes2int(std::span<const uint8_t> value);
/// Big-endian bytes of `value`, shortest form (at least one byte), left-padded to `minlen`.
Bytes int2bytes(uint64_t value, size_t minlen = 0);

/// URL-safe base64 without "=" padding.
std::string websafe_encode(std::span<const uint8_t> data);
/// Decodes URL-safe base64 with or without padding; throws std::invalid_argument on bad input.
Bytes websafe_decode(std::string_view data);
/// Decodes standard base64 (RFC 4648 §4) with or without padding; the bits after the last
/// byte must be zero. Throws std::invalid_argument on bad input.
Bytes base64_decode(std::string_view data);

/// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

/// Lower-case hexadecimal of `data`.
std::string to_hex(std::span<const uint8_t> data);
/// Bytes of a hexadecimal text (either case); throws std::invalid_argument on bad input.
Bytes from_hex(std::string_view hex);

/// A read cursor over a byte string that checks every length.
class ByteBuffer {
public:
    explicit ByteBuffer(std::span<const uint8_t> data) : data_(data) {}
    /// The next `size` bytes; throws "Not enough data to read (need: N, had: M)." otherwise.
    Bytes read(size_t size);
    /// Everything left.
    Bytes read();
    /// One unsigned byte.
    uint8_t unpack_u8();
    /// One unsigned big-endian 16-bit integer.
    uint16_t unpack_u16();
    /// One unsigned big-endian 32-bit integer.
    uint32_t unpack_u32();
    /// Bytes not yet read.
    size_t remaining() const { return data_.size() - pos_; }

private:
    std::span<const uint8_t> take(size_t size);
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

/// Receives the library's diagnostic messages; unset (the default) discards them.
using LogSink = std::function<void(std::string_view message)>;
/// Installs (or with an empty function removes) the diagnostic sink.
void set_log_sink(LogSink sink);
/// True when a sink is installed (lets callers skip building messages).
bool log_enabled();
/// Passes `message` to the sink, if any.
void log_debug(std::string_view message);

}  // namespace qzfido2
