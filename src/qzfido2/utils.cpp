// Byte helpers: big-endian integers, URL-safe base64, hex, ByteBuffer, logging. Free of
// OpenSSL, so the HID layer builds where OpenSSL is missing; the digests live in digest.cpp.
#include "qzfido2/utils.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace qzfido2 {

// The bytes are read as one big-endian unsigned integer. Before each shift the top byte must be
// clear, so any run of up to 8 bytes fits, and a longer input fits only when its extra leading
// bytes are zero. For example {0x00, 0x01, 0x02} gives 0x0102 = 258, while nine bytes with a
// nonzero first byte throw.
uint64_t bytes2int(std::span<const uint8_t> value) {
    if (value.empty()) throw std::invalid_argument("Empty input for an integer");
    uint64_t v = 0;
    for (uint8_t b : value) {
        if (v >> 56) throw std::invalid_argument("Integer does not fit in 64 bits");
        v = (v << 8) | b;
    }
    return v;
}

// The do-while emits at least one byte, so 0 becomes {0x00}. Each byte is prepended, which gives
// big-endian order, and zeros then pad the front up to minlen. For example 258 with minlen 4 gives
// {0x00, 0x00, 0x01, 0x02}; a value that needs more than minlen bytes keeps all of them.
Bytes int2bytes(uint64_t value, size_t minlen) {
    Bytes out;
    do {
        out.insert(out.begin(), static_cast<uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value);
    if (out.size() < minlen) out.insert(out.begin(), minlen - out.size(), 0);
    return out;
}

namespace {
constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

int b64_value(char c) {
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Standard base64 refuses the two URL-safe characters that b64url_value would otherwise accept
    // as 62 and 63.
    if (c == '-' || c == '_') return -1;
    return b64url_value(c);
}

/// Base64 with the alphabet of `value`, padding optional. With `strict_tail`, the bits left
/// over after the last whole byte must be zero (one encoding per value).
Bytes decode_base64(std::string_view data, int (*value)(char), bool strict_tail) {
    // Strip the padding there is, then every 4 characters give 3 bytes.
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    // Once the padding is stripped, a length of 4k+1 leaves 6 bits, less than one byte, so no
    // encoder produces it. Lengths 4k+2 and 4k+3 decode to one or two trailing bytes.
    if (data.size() % 4 == 1) throw std::invalid_argument("Invalid base64 length");
    Bytes out;
    out.reserve(data.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        const int v = value(c);
        if (v < 0) throw std::invalid_argument("Invalid base64 character");
        // Each character adds 6 bits. Whenever 8 or more are pending, the top 8 are emitted and
        // bits keeps the count still pending (0, 2 or 4); the uint8_t cast drops older bits still
        // held above them.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    // The leftover bits must be zero. "QQ" (12 bits) yields the byte 0x41 and leaves 4 zero bits,
    // so it passes; "QR" leaves a 1 among them and throws. websafe_decode passes false and skips
    // this check.
    if (strict_tail && (acc & ((1u << bits) - 1)))
        throw std::invalid_argument("Invalid base64 padding bits");
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string websafe_encode(std::span<const uint8_t> data) {
    std::string out;
    // Reserves room for the padded length, although no '=' is written. A 1- or 2-byte tail yields
    // 2 or 3 characters, so 4 bytes encode to 6 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += B64URL[(v >> s) & 63];
    }
    const size_t rest = data.size() - i;
    if (rest) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        if (rest == 2) out += B64URL[(v >> 6) & 63];
    }
    return out;
}

Bytes websafe_decode(std::string_view data) { return decode_base64(data, b64url_value, false); }

Bytes base64_decode(std::string_view data) { return decode_base64(data, b64_value, true); }

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        // lo and hi narrow the allowed range of the second byte. E0 needs A0..BF, which excludes
        // overlong 3-byte forms; ED stops at 9F, which excludes surrogates; F0 needs 90 or more,
        // which excludes overlong 4-byte forms; F4 stops at 8F, which excludes anything above
        // U+10FFFF. Lead bytes C0, C1 and F5..FF and stray continuation bytes 80..BF reach the
        // final else and fail.
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF)
            len = 3;
        else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else
            return false;
        // The length is checked before any continuation byte is read, so a sequence cut off at the
        // end of the text fails instead of reading past it.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string to_hex(std::span<const uint8_t> data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2) throw std::invalid_argument("Odd-length hex string");
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("Non-hexadecimal digit");
        // Shift binds tighter than |, so this is (hi << 4) | lo. For example "a5" gives 10 << 4 |
        // 5 = 0xA5.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::span<const uint8_t> ByteBuffer::take(size_t size) {
    // On failure pos_ is left unchanged. The returned span points into data_, so it is valid only
    // as long as the buffer's underlying bytes are.
    if (size > remaining())
        throw std::runtime_error("Not enough data to read (need: " + std::to_string(size) +
                                 ", had: " + std::to_string(remaining()) + ").");
    auto s = data_.subspan(pos_, size);
    pos_ += size;
    return s;
}

Bytes ByteBuffer::read(size_t size) {
    auto s = take(size);
    return Bytes(s.begin(), s.end());
}

Bytes ByteBuffer::read() { return read(remaining()); }

uint8_t ByteBuffer::unpack_u8() { return take(1)[0]; }

uint16_t ByteBuffer::unpack_u16() {
    auto s = take(2);
    // The bytes are read big-endian: {0x01, 0x02} gives 258. unpack_u32 follows the same order
    // over four bytes.
    return static_cast<uint16_t>(s[0] << 8 | s[1]);
}

uint32_t ByteBuffer::unpack_u32() {
    auto s = take(4);
    return uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
}

namespace {
std::mutex log_mutex;
LogSink log_sink;
std::atomic<bool> log_on{false};
}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard lock(log_mutex);
    // log_on is set under the same lock as the sink, so log_enabled can test it cheaply without
    // locking. log_debug still tests the sink under the lock because the sink may be cleared
    // between the two checks. The sink runs while log_mutex is held, so a sink must not log or
    // replace the sink itself.
    log_on = static_cast<bool>(sink);
    log_sink = std::move(sink);
}

bool log_enabled() { return log_on.load(std::memory_order_relaxed); }

void log_debug(std::string_view message) {
    if (!log_enabled()) return;
    std::lock_guard lock(log_mutex);
    if (log_sink) log_sink(message);
}

}  // namespace qzfido2
