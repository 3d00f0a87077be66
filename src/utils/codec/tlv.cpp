// BER-TLV reader and writer, and byte helpers.
#include "utils/codec/tlv.hpp"

#include <cstdio>

#include "utils/codec/hex.hpp"

namespace qorvan {

std::uint64_t bytes2int(const Bytes& data) {
    if (data.empty()) throw std::invalid_argument("bytes2int needs at least one byte");
    std::uint64_t v = 0;
    for (std::uint8_t b : data) {
        if (v >> 56) throw std::overflow_error("bytes2int: value does not fit 64 bits");
        v = (v << 8) | b;
    }
    return v;
}

// ------------------------------------------------------------------ reading

namespace {

constexpr std::size_t kMaxTagBytes = 3;     // ISO 7816-4 §5.2.2.1
constexpr std::size_t kMaxLengthBytes = 3;  // 83 xx xx xx: more than any APDU or file here

/// Reads the tag at the start of `d`; returns (tag, bytes it took).
std::pair<std::uint32_t, std::size_t> read_tag(std::span<const std::uint8_t> d) {
    if (d.empty()) throw TlvError("Truncated TLV: no tag");
    std::uint32_t tag = d[0];
    std::size_t i = 1;
    if ((tag & 0x1F) == 0x1F) {
        // Subsequent tag bytes while bit 8 is set.
        do {
            if (i >= d.size()) throw TlvError("Truncated TLV: tag cut short");
            if (i >= kMaxTagBytes) throw TlvError("Unsupported TLV tag length");
            tag = tag << 8 | d[i];
        } while (d[i++] & 0x80);
    }
    return {tag, i};
}

/// Reads the length at the start of `d`; returns (length, bytes it took).
std::pair<std::size_t, std::size_t> read_length(std::span<const std::uint8_t> d) {
    if (d.empty()) throw TlvError("Truncated TLV: no length");
    const std::uint8_t first = d[0];
    if (first < 0x80) return {first, 1};
    const std::size_t n = first & 0x7Fu;
    if (n == 0 || n > kMaxLengthBytes) throw TlvError("Unsupported TLV length");
    if (d.size() - 1 < n) throw TlvError("Truncated TLV: length cut short");
    std::size_t len = 0;
    for (std::size_t k = 1; k <= n; ++k) len = len << 8 | d[k];
    return {len, 1 + n};
}

}  // namespace

TlvHeader read_tlv_header(std::span<const std::uint8_t> data) {
    const auto [tag, tag_bytes] = read_tag(data);
    const auto [len, len_bytes] = read_length(data.subspan(tag_bytes));
    const std::size_t head = tag_bytes + len_bytes;
    if (data.size() - head < len) throw TlvError("Truncated TLV: value shorter than its length");
    return {tag, head, len};
}

TlvElement read_tlv(std::span<const std::uint8_t> data) {
    const TlvHeader h = read_tlv_header(data);
    const auto value = data.subspan(h.head, h.length);
    return {h.tag, Bytes(value.begin(), value.end()), h.size()};
}

std::vector<TlvElement> read_tlvs(std::span<const std::uint8_t> data) {
    std::vector<TlvElement> out;
    for (std::size_t pos = 0; pos < data.size(); pos += out.back().size)
        out.push_back(read_tlv(data.subspan(pos)));
    return out;
}

std::map<std::uint32_t, Bytes> read_tlv_dict(std::span<const std::uint8_t> data) {
    std::map<std::uint32_t, Bytes> out;
    for (auto& e : read_tlvs(data)) out[e.tag] = std::move(e.value);
    return out;
}

Bytes unpack_tlv(std::uint32_t tag, std::span<const std::uint8_t> data) {
    TlvElement e = read_tlv(data);
    if (e.tag != tag) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Wrong tag, got %02x expected %02x", e.tag, tag);
        throw std::invalid_argument(buf);
    }
    return std::move(e.value);
}

// ------------------------------------------------------------------ writing

namespace {

/// True for a tag of one byte, of two bytes whose first byte has its five low bits set, or
/// of three bytes whose first byte has them set and whose second has bit 8 set.
bool encodable_tag(std::uint32_t tag) {
    if (tag <= 0xFF) return true;
    if (tag <= 0xFFFF) return ((tag >> 8) & 0x1F) == 0x1F;
    return tag <= 0xFFFFFF && ((tag >> 16) & 0x1F) == 0x1F && ((tag >> 8) & 0x80) != 0;
}

void append_length(Bytes& out, std::size_t n, TlvLengthForm form) {
    const std::size_t one_byte_max = form == TlvLengthForm::der ? 0xFF : 0xFE;
    const std::size_t max = form == TlvLengthForm::der ? 0xFFFFFF : 0xFFFF;
    if (n > max) throw std::invalid_argument("TLV value too long");
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= one_byte_max) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else if (n <= 0xFFFF) {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
}

}  // namespace

void append_tlv(Bytes& out, std::uint32_t tag, std::span<const std::uint8_t> value,
                TlvLengthForm form) {
    if (!encodable_tag(tag)) throw std::invalid_argument("Unsupported tag value");
    if (tag > 0xFFFF) out.push_back(static_cast<std::uint8_t>(tag >> 16));
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag));
    append_length(out, value.size(), form);
    out.insert(out.end(), value.begin(), value.end());
}

Bytes encode_tlv(std::uint32_t tag, std::span<const std::uint8_t> value, TlvLengthForm form) {
    Bytes out;
    append_tlv(out, tag, value, form);
    return out;
}

// ------------------------------------------------------------------ Tlv

Tlv::Tlv(std::uint32_t tag) : Tlv(tag, Bytes{}) {}

Tlv::Tlv(std::uint32_t tag, const Bytes& value)
    : data_(encode_tlv(tag, value, TlvLengthForm::two_bytes_from_255)), tag_(tag),
      head_(data_.size() - value.size()) {}

Tlv::Tlv(const TlvElement& element) : Tlv(element.tag, element.value) {}

Tlv::Tlv(const Bytes& data) : Tlv(read_tlv(data)) {}

Bytes Tlv::value() const {
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
}

std::string Tlv::str() const {
    char tag_hex[16];
    std::snprintf(tag_hex, sizeof tag_hex, "%02x", tag());
    std::string out = std::string("Tlv(tag=") + tag_hex + ", value=";
    hex::append(out, value(), hex::Case::lower);
    return out + ")";
}

std::pair<Tlv, Bytes> Tlv::parse_from(const Bytes& data) {
    const TlvElement e = read_tlv(data);
    // The element as read may use a longer length form than its minimal re-encoding: the
    // rest starts after the bytes it took, not after the size of the re-encoded element.
    return {Tlv(e), Bytes(data.begin() + static_cast<std::ptrdiff_t>(e.size), data.end())};
}

std::vector<Tlv> Tlv::parse_list(const Bytes& data) {
    std::vector<Tlv> out;
    for (const auto& e : read_tlvs(data)) out.push_back(Tlv(e));
    return out;
}

std::map<std::uint32_t, Bytes> Tlv::parse_dict(const Bytes& data) { return read_tlv_dict(data); }

Bytes Tlv::unpack(std::uint32_t tag, const Bytes& data) { return unpack_tlv(tag, data); }

}  // namespace qorvan
