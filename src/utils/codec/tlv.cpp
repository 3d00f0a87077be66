// BER-TLV elements and byte helpers.
#include "utils/codec/tlv.hpp"

#include <cstdio>
#include <stdexcept>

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

namespace {

void encode_tag(Bytes& out, std::uint32_t tag) {
    if (tag <= 0xFF) {
        out.push_back(static_cast<std::uint8_t>(tag));
    } else if (tag <= 0xFFFF && ((tag >> 8) & 0x1F) == 0x1F) {
        out.push_back(static_cast<std::uint8_t>(tag >> 8));
        out.push_back(static_cast<std::uint8_t>(tag));
    } else {
        throw std::invalid_argument("Unsupported tag value");
    }
}

void encode_length(Bytes& out, std::size_t n) {
    if (n <= 127) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 254) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        throw std::invalid_argument("Value too long for a TLV length");
    }
}

std::size_t tag_size(const Bytes& d) { return (d[0] & 0x1F) == 0x1F ? 2 : 1; }

/// Reads the length field at d[off]; returns (length, bytes used). Lengths are capped at
/// SIZE_MAX; a long form with no length bytes is an error.
std::pair<std::size_t, std::size_t> read_length(const Bytes& d, std::size_t off) {
    if (off >= d.size()) throw std::invalid_argument("TLV ends before its length");
    const std::uint8_t first = d[off];
    if (first <= 0x80) return {first, 1};
    const std::size_t n = first - 0x80u;
    const std::size_t avail = std::min(n, d.size() - off - 1);
    if (avail == 0) throw std::invalid_argument("TLV ends before its length");
    std::size_t len = 0;
    for (std::size_t k = 0; k < avail; ++k) {
        if (len > (SIZE_MAX >> 8)) return {SIZE_MAX, 1 + n};
        len = (len << 8) | d[off + 1 + k];
    }
    return {len, 1 + n};
}

}  // namespace

Tlv::Tlv(std::uint32_t tag) : Tlv(tag, Bytes{}) {}

Tlv::Tlv(std::uint32_t tag, const Bytes& value) {
    encode_tag(data_, tag);
    encode_length(data_, value.size());
    data_.insert(data_.end(), value.begin(), value.end());
}

Tlv::Tlv(const Bytes& data) : Tlv(parse_element(data).first) {}

std::pair<Tlv, std::size_t> Tlv::parse_element(const Bytes& data) {
    if (data.empty()) throw std::invalid_argument("TLV needs at least a tag");
    const std::size_t ts = tag_size(data);
    if (data.size() < ts) throw std::invalid_argument("TLV ends inside its tag");
    const std::uint32_t tag = ts == 1 ? data[0] : (std::uint32_t{data[0]} << 8) | data[1];
    const auto [len, used] = read_length(data, ts);
    const std::size_t start = std::min(data.size(), ts + used);
    const std::size_t take = std::min(len, data.size() - start);
    // The element as read may use a longer length form than its minimal re-encoding:
    // the caller moves on by what was read, not by the size of the re-encoded element.
    return {Tlv(tag, Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                           data.begin() + static_cast<std::ptrdiff_t>(start + take))),
            start + take};
}

std::uint32_t Tlv::tag() const {
    return tag_size(data_) == 1 ? data_[0] : (std::uint32_t{data_[0]} << 8) | data_[1];
}

std::size_t Tlv::length() const { return read_length(data_, tag_size(data_)).first; }

Bytes Tlv::value() const {
    const std::size_t n = length();
    return Bytes(data_.end() - static_cast<std::ptrdiff_t>(n), data_.end());
}

std::string Tlv::str() const {
    char tag_hex[16];
    std::snprintf(tag_hex, sizeof tag_hex, "%02x", tag());
    std::string out = std::string("Tlv(tag=") + tag_hex + ", value=";
    hex::append(out, value(), hex::Case::lower);
    return out + ")";
}

std::pair<Tlv, Bytes> Tlv::parse_from(const Bytes& data) {
    auto [t, used] = parse_element(data);
    return {std::move(t), Bytes(data.begin() + static_cast<std::ptrdiff_t>(used), data.end())};
}

std::vector<Tlv> Tlv::parse_list(const Bytes& data) {
    std::vector<Tlv> out;
    Bytes rest = data;
    while (!rest.empty()) {
        auto [t, r] = parse_from(rest);
        out.push_back(std::move(t));
        rest = std::move(r);
    }
    return out;
}

std::map<std::uint32_t, Bytes> Tlv::parse_dict(const Bytes& data) {
    std::map<std::uint32_t, Bytes> out;
    for (const auto& t : parse_list(data)) out[t.tag()] = t.value();
    return out;
}

Bytes Tlv::unpack(std::uint32_t tag, const Bytes& data) {
    Tlv t(data);
    if (t.tag() != tag) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Wrong tag, got %02x expected %02x", t.tag(), tag);
        throw std::invalid_argument(buf);
    }
    return t.value();
}

}  // namespace qorvan
