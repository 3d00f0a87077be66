// BER-TLV elements (ISO 7816-4 §5.2) and the byte helpers that go with them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qorvan {

using Bytes = std::vector<std::uint8_t>;

/// `data` read as one big-endian unsigned integer. Throws std::invalid_argument for an
/// empty input; std::overflow_error for more than 8 significant bytes.
std::uint64_t bytes2int(const Bytes& data);

/// One BER-TLV element (ISO 7816-4), held in its minimal encoding.
class Tlv {
public:
    /// Parses the first element of `data` (trailing bytes ignored; a short value is
    /// taken as far as it goes). Throws std::invalid_argument for truncated tag/length.
    explicit Tlv(const Bytes& data);
    /// The element with `tag` and an empty value.
    explicit Tlv(std::uint32_t tag);
    /// The element with `tag` and `value`. Throws std::invalid_argument
    /// "Unsupported tag value" for an unencodable tag.
    Tlv(std::uint32_t tag, const Bytes& value);

    std::uint32_t tag() const;
    std::size_t length() const;
    Bytes value() const;
    /// The whole encoded element.
    const Bytes& bytes() const { return data_; }
    /// "Tlv(tag=5c, value=5fc105)".
    std::string str() const;
    bool operator==(const Tlv& other) const { return data_ == other.data_; }

    /// (first element, the rest of `data` after the bytes the element took as read).
    static std::pair<Tlv, Bytes> parse_from(const Bytes& data);
    /// All elements of `data`, one after the other.
    static std::vector<Tlv> parse_list(const Bytes& data);
    /// Tag → value for the elements of `data`; a later equal tag replaces the value.
    static std::map<std::uint32_t, Bytes> parse_dict(const Bytes& data);
    /// Value of the first element, which must carry `tag`; else std::invalid_argument
    /// "Wrong tag, got 7d expected 7c".
    static Bytes unpack(std::uint32_t tag, const Bytes& data);

private:
    /// The first element of `data` and the number of input bytes it took (its own length
    /// form, which may be longer than the minimal one it is re-encoded with).
    static std::pair<Tlv, std::size_t> parse_element(const Bytes& data);

    Bytes data_;  ///< the encoded element
};

}  // namespace qorvan
