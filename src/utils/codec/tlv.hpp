// BER-TLV (ISO 7816-4 §5.2, length forms of X.690 §8.1.3): the one reader and writer that
// the back end and the simulated key use for every TLV they take apart or build, and the
// byte helpers that go with them.
//
// The reader is strict; it refuses, with TlvError:
// - an empty input, a multi-byte tag cut short, a tag of more than three bytes;
// - a missing length, a long-form length cut short;
// - the indefinite length 80 and long forms of more than three length bytes (84 and up);
// - a value that runs past the end of the input.
// It accepts non-minimal length forms (81 05, 82 00 FF, 83 00 00 01): BER allows them and
// cards send them. Bytes after an element are the caller's: reading one element leaves
// them alone, reading a list takes them as further elements.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qorvan {

using Bytes = std::vector<std::uint8_t>;

/// `data` read as one big-endian unsigned integer. Throws std::invalid_argument for an
/// empty input; std::overflow_error for more than 8 significant bytes.
std::uint64_t bytes2int(const Bytes& data);

/// Bytes that are not a well-formed BER-TLV element where one is expected.
class TlvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where one element's parts lie in a buffer (the value not copied).
struct TlvHeader {
    std::uint32_t tag = 0;   ///< one to three tag bytes as a number, first byte highest
    std::size_t head = 0;    ///< bytes of tag and length
    std::size_t length = 0;  ///< bytes of the value
    std::size_t size() const { return head + length; }  ///< bytes of the whole element
};

/// The header of the element at the start of `data`; its value is known to fit in `data`.
/// Throws TlvError (see the rules above).
TlvHeader read_tlv_header(std::span<const std::uint8_t> data);

/// One element read from a buffer.
struct TlvElement {
    std::uint32_t tag = 0;  ///< one to three tag bytes as a number
    Bytes value;            ///< the value, whole
    std::size_t size = 0;   ///< bytes the whole element took in the buffer
};

/// The element at the start of `data` (bytes after it are not looked at).
TlvElement read_tlv(std::span<const std::uint8_t> data);
/// Every element of `data`, one after the other, covering it exactly.
std::vector<TlvElement> read_tlvs(std::span<const std::uint8_t> data);
/// Tag → value of the elements of `data`; a later equal tag replaces the value.
std::map<std::uint32_t, Bytes> read_tlv_dict(std::span<const std::uint8_t> data);
/// The value of the first element of `data`, which must carry `tag`; else
/// std::invalid_argument "Wrong tag, got 7d expected 7c".
Bytes unpack_tlv(std::uint32_t tag, std::span<const std::uint8_t> data);

/// How a writer encodes the length. Both are minimal except for 255.
enum class TlvLengthForm {
    der,                 ///< X.690 DER: 81 xx up to 255, 82 up to 65535, 83 above
    two_bytes_from_255,  ///< 81 xx up to 254, 82 00 FF for 255, at most 65535 (OTP commands)
};

/// Appends the element (tag, length, value) to `out`. Throws std::invalid_argument
/// "Unsupported tag value" for a tag of more than one byte whose first byte lacks the five
/// low bits set (the mark of a multi-byte tag), a three-byte tag whose second byte lacks
/// bit 8 (more to come), or a longer tag; "TLV value too long" for a value the form cannot
/// give a length. (A one-byte tag with its five low bits set, or a two-byte tag whose
/// second byte has bit 8 set, is written as given but reads back differently.)
void append_tlv(Bytes& out, std::uint32_t tag, std::span<const std::uint8_t> value,
                TlvLengthForm form = TlvLengthForm::der);
/// The encoded element, as append_tlv.
Bytes encode_tlv(std::uint32_t tag, std::span<const std::uint8_t> value,
                 TlvLengthForm form = TlvLengthForm::der);

/// One BER-TLV element, held in the encoding the front end's commands send: minimal, with
/// 82 00 FF for a 255-byte value (TlvLengthForm::two_bytes_from_255). Its tag and value are
/// the ones it was made with, also for a two-byte tag such as 5F C1 that a reader would take
/// for the start of a three-byte one.
class Tlv {
public:
    /// Parses the first element of `data`, strictly (bytes after it are ignored).
    /// Throws TlvError for a malformed element.
    explicit Tlv(const Bytes& data);
    /// The element with `tag` and an empty value.
    explicit Tlv(std::uint32_t tag);
    /// The element with `tag` and `value`. Throws std::invalid_argument
    /// "Unsupported tag value" for an unencodable tag.
    Tlv(std::uint32_t tag, const Bytes& value);

    std::uint32_t tag() const { return tag_; }
    std::size_t length() const { return data_.size() - head_; }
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
    explicit Tlv(const TlvElement& element);

    Bytes data_;             ///< the encoded element
    std::uint32_t tag_ = 0;  ///< its tag, as given or read
    std::size_t head_ = 0;   ///< bytes of its tag and length in data_
};

}  // namespace qorvan
