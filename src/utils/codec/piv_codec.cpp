// PIV data layouts (NIST SP 800-73-4 Part 2, ISO 7816-4 BER-TLV).
#include "utils/codec/piv_codec.hpp"

#include <cctype>

#include <algorithm>
#include <cstdio>

#include "utils/codec/hex.hpp"

namespace qorvan::piv {
namespace {

// Formats `v` as lower-case hex with at least two digits, for error messages: 0x9a gives "9a", and
// a wider value such as 0xabcdef gives all six digits, because %02x only pads and never truncates.
// Sixteen characters hold any 32-bit value.
std::string hex2(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v));
    return buf;
}

// Drops leading zero bytes only. An empty or all-zero input gives an empty vector, which callers
// handle themselves; obj_id_bytes, for instance, substitutes {0}.
Bytes strip_zeros(const Bytes& n) {
    auto it = std::find_if(n.begin(), n.end(), [](std::uint8_t b) { return b != 0; });
    return Bytes(it, n.end());
}

/// The answer `prefix` followed by exactly `n` more bytes: those bytes, else nullopt.
std::optional<Bytes> after_prefix(const Bytes& answer, const Bytes& prefix, std::size_t n) {
    // The answer must be exactly the prefix plus `n` bytes, so a longer answer with trailing data
    // is refused rather than cut short. witness_of, for example, needs 4 + 8 = 12 bytes.
    if (answer.size() != prefix.size() + n ||
        !std::equal(prefix.begin(), prefix.end(), answer.begin()))
        return std::nullopt;
    return Bytes(answer.begin() + static_cast<std::ptrdiff_t>(prefix.size()), answer.end());
}

}  // namespace

// The table is built once, on the first call, as a function-local static and then shared. Its
// order is the order algo_name searches in.
const std::vector<std::pair<std::string, std::int64_t>>& algo_members() {
    static const std::vector<std::pair<std::string, std::int64_t>> m{{"TDES", TDES},
                                                                     {"RSA1024", RSA1024},
                                                                     {"RSA2048", RSA2048},
                                                                     {"ECCP256", ECCP256},
                                                                     {"ECCP384", ECCP384}};
    return m;
}

// Searches algo_members linearly and returns the first name whose value equals `algo`. When none
// matches, it throws invalid_argument with the byte in hex.
std::string algo_name(std::uint8_t algo) {
    for (const auto& [name, value] : algo_members())
        if (value == algo) return name;
    throw std::invalid_argument("Unknown algorithm: " + hex2(algo));
}

// Gives the byte size of one key number: the modulus length for RSA, or the coordinate length for
// EC. TDES and unknown bytes give 0, so callers must rule those out by other checks.
std::size_t algo_size(std::uint8_t algo) {
    switch (algo) {
    case RSA1024: return 128;
    case RSA2048: return 256;
    case ECCP256: return 32;
    case ECCP384: return 48;
    default: return 0;
    }
}

// Takes int64 so that a parsed value outside the byte range is refused by these comparisons rather
// than wrapped into a slot byte.
bool is_slot(std::int64_t v) {
    return (v >= 0x9A && v <= 0x9E) || (v >= RETIRED1 && v <= RETIRED20) || v == ATTESTATION;
}

std::uint8_t parse_slot(const std::string& text) {
    // Hexadecimal digits only: no "0x" prefix, sign or blanks (std::stol would take them).
    if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        throw std::invalid_argument(text);
    // At most eight hex digits reach this point. Where long cannot hold the value, std::stol
    // throws std::out_of_range rather than invalid_argument.
    const long v = std::stol(text, nullptr, 16);
    if (!is_slot(v)) throw std::invalid_argument(text);
    return static_cast<std::uint8_t>(v);
}

// The named slots map one to one. Retired slots map by offset: RETIRED1 + k gives OBJ_RETIRED1 +
// k. Any other slot throws.
std::uint32_t obj_from_slot(std::uint8_t slot) {
    switch (slot) {
    case AUTHENTICATION: return OBJ_AUTHENTICATION;
    case SIGNATURE: return OBJ_SIGNATURE;
    case KEY_MANAGEMENT: return OBJ_KEY_MANAGEMENT;
    case CARD_AUTH: return OBJ_CARD_AUTH;
    case ATTESTATION: return OBJ_ATTESTATION;
    default: break;
    }
    if (slot >= RETIRED1 && slot <= RETIRED20) return OBJ_RETIRED1 + (slot - RETIRED1);
    throw std::invalid_argument("Slot " + hex2(slot) + " has no data object");
}

// Gives the id's big-endian bytes without leading zeros, so 0x00ABCDEF becomes {AB, CD, EF}. An id
// of 0 becomes the single byte {0} instead of an empty value.
Bytes obj_id_bytes(std::uint32_t id) {
    Bytes b{std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8),
            std::uint8_t(id)};
    Bytes s = strip_zeros(b);
    return s.empty() ? Bytes{0} : s;
}

// A static table like algo_members. Its DEFAULT entry is the value that policy_tlvs leaves out of
// requests.
const std::vector<std::pair<std::string, std::int64_t>>& pin_policy_members() {
    static const std::vector<std::pair<std::string, std::int64_t>> m{
        {"DEFAULT", PIN_DEFAULT}, {"NEVER", PIN_NEVER}, {"ONCE", PIN_ONCE}, {"ALWAYS", PIN_ALWAYS}};
    return m;
}

// A static table built the same way. Its DEFAULT entry is also skipped by policy_tlvs.
const std::vector<std::pair<std::string, std::int64_t>>& bio_policy_members() {
    static const std::vector<std::pair<std::string, std::int64_t>> m{{"DEFAULT", BIO_DEFAULT},
                                                                     {"NEVER", BIO_NEVER},
                                                                     {"ALWAYS", BIO_ALWAYS},
                                                                     {"CACHED", BIO_CACHED}};
    return m;
}

// ------------------------------------------------------------------ TLV

Bytes cat(std::initializer_list<Bytes> parts) {
    // Copies the parts in the order given, so callers control the TLV order by their argument
    // order.
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ------------------------------------------------------------------ APDUs

std::vector<Bytes> chain_pieces(const Bytes& data) {
    // Cuts the data into 255-byte pieces, with the remainder last: 600 bytes give 255, 255 and 90,
    // and 510 bytes give 255 and 255. Empty data gives one empty piece.
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (data.size() - pos > 255) {
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                         data.begin() + static_cast<std::ptrdiff_t>(pos + 255));
        pos += 255;
    }
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    return out;
}

// ------------------------------------------------------------------ PIN

SecretBytes pack_pin(std::string_view pin) {
    // The limit counts bytes, not characters, so a multi-byte UTF-8 PIN reaches it sooner. The
    // second argument carries the size as text.
    if (pin.size() > 8)
        throw BadFormat("PIN/PUK too large (max 8 bytes, was " + std::to_string(pin.size()) + ")",
                        std::to_string(pin.size()));
    // Fills with 0xFF and then copies the PIN over the start: "1234" becomes 31 32 33 34 FF FF FF
    // FF.
    SecretBytes out(8, 0xFF);
    std::copy(pin.begin(), pin.end(), out.begin());
    return out;
}

bool valid_pin_length(std::string_view pin) {
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). Six two-byte characters
    // therefore count as 6 here, while pack_pin sees 12 bytes and throws.
    const auto chars =
        std::count_if(pin.begin(), pin.end(), [](char c) { return (c & 0xC0) != 0x80; });
    return chars >= 6 && chars <= 8;
}

// ------------------------------------------------------------------ management key

SecretBytes parse_management_key(const std::string& text) {
    // Accepts an empty text as an empty key. Any other length than kManagementKeyLength, or text
    // that is not hex, throws invalid_argument carrying the text.
    auto out = hex::try_decode<SecretBytes>(text);
    if (!out || (!out->empty() && out->size() != kManagementKeyLength))
        throw std::invalid_argument(text);
    return std::move(*out);
}

// A fixed request: tag 0x7C of length 2 holding an empty 0x80 element.
Bytes witness_request() { return {0x7C, 0x02, 0x80, 0x00}; }

std::optional<Bytes> witness_of(const Bytes& answer) {
    // The length bytes 0A and 08 are compared literally, so any other length encoding of the same
    // answer is refused.
    return after_prefix(answer, {0x7C, 0x0A, 0x80, 0x08}, 8);
}

// Puts the witness (0x80) before the challenge (0x81), both inside DYN_AUTH.
Bytes challenge_request(const Bytes& witness, const Bytes& challenge) {
    return tlv(DYN_AUTH, cat({tlv(0x80, witness), tlv(0x81, challenge)}));
}

std::optional<Bytes> challenge_response_of(const Bytes& answer) {
    // The same fixed shape as witness_of, but with tag 0x82 around the eight bytes.
    return after_prefix(answer, {0x7C, 0x0A, 0x82, 0x08}, 8);
}

SecretBytes set_management_key_data(std::span<const std::uint8_t> key) {
    // The brace list makes a three-byte header: the algorithm byte, CARD_MANAGEMENT, and the key
    // length in one byte. reserve then sizes the buffer before the key bytes are appended.
    SecretBytes out{TDES, CARD_MANAGEMENT, static_cast<std::uint8_t>(key.size())};
    out.reserve(3 + key.size());
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

// ------------------------------------------------------------------ keys

Bytes policy_tlvs(std::uint8_t pin_policy, std::uint8_t bio_policy) {
    Bytes out;
    // Each policy TLV is added only when it is not the default, PIN before biometric. When both
    // are default, the result is empty.
    if (pin_policy != PIN_DEFAULT) out = cat({out, tlv(PIN_POLICY_TAG, {pin_policy})});
    if (bio_policy != BIO_DEFAULT) out = cat({out, tlv(BIO_POLICY_TAG, {bio_policy})});
    return out;
}

Bytes generate_request(std::uint8_t algo, std::uint8_t pin_policy, std::uint8_t bio_policy) {
    // The algorithm TLV comes first, then any policy TLVs, all inside GEN_TEMPLATE.
    return tlv(GEN_TEMPLATE, cat({tlv(TAG_ALGO, {algo}), policy_tlvs(pin_policy, bio_policy)}));
}

PublicKeyParts parse_public_key(std::uint8_t algo, const Bytes& answer) {
    if (algo == TDES) throw std::runtime_error("TDES keys have no public key");
    // Unwraps PUBLIC_KEY_TEMPLATE and reads its elements into a map keyed by tag. The field lambda
    // below throws Malformed when a tag is absent.
    const auto fields = read_dict(unpack(PUBLIC_KEY_TEMPLATE, answer));
    auto field = [&](std::uint32_t tag) {
        auto it = fields.find(tag);
        if (it == fields.end()) throw Malformed("Public key answer without tag " + hex2(tag));
        return it->second;
    };
    PublicKeyParts k;
    const std::size_t size = algo_size(algo);
    if (is_rsa(algo)) {
        k.modulus = strip_zeros(field(0x81));
        k.exponent = strip_zeros(field(0x82));
        // After stripping, the modulus must be exactly the key size with its top bit set. For
        // RSA2048 that means 256 bytes starting at 0x80 or above, so a 255-byte modulus is
        // refused.
        if (k.modulus.size() != size || k.modulus[0] < 0x80)
            throw Malformed("RSA modulus of the wrong size for " + algo_name(algo));
        // The exponent must be 1 to 8 bytes long and odd, judged by the low bit of its last byte.
        if (k.exponent.empty() || k.exponent.size() > 8 || !(k.exponent.back() & 1))
            throw Malformed("Unusable RSA public exponent");
        return k;
    }
    if (!is_ec(algo)) throw std::invalid_argument("Unknown algorithm: " + hex2(algo));
    k.point = field(0x86);
    // Requires an uncompressed point, 04 followed by X and Y: 65 bytes for ECCP256 and 97 for
    // ECCP384.
    if (k.point.size() != 1 + 2 * size || k.point[0] != 0x04)
        throw Malformed("EC point of the wrong size for " + algo_name(algo));
    return k;
}

// Strips leading zeros, then left-pads to `width`. {01, 02} at width 3 gives {00, 01, 02}; more
// significant bytes than `width` throw Malformed.
Bytes fixed_width(const Bytes& number, std::size_t width) {
    Bytes s = strip_zeros(number);
    if (s.size() > width) throw Malformed("Number wider than " + std::to_string(width) + " bytes");
    Bytes out(width - s.size(), 0);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

namespace {

/// Appends `tag` (one byte), the DER length of `width` and `number` left-filled to
/// `width`, without any temporary copy of the number.
void put_fixed_tlv(SecretBytes& out, std::uint8_t tag, const SecretBytes& number,
                   std::size_t width) {
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) ++skip;
    const std::size_t significant = number.size() - skip;
    if (significant > width)
        throw Malformed("Number wider than " + std::to_string(width) + " bytes");
    out.push_back(tag);
    // A width below 0x80 takes the one-byte short length form; a larger one takes 81 followed by
    // the length. For RSA2048, w = 128 gives 81 80. The header is thus at most three bytes, which
    // the reservations in import_key_data count on.
    if (width >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(width));
    // The zero fill comes straight from the count, and the significant bytes are read from the
    // caller's number without an intermediate copy.
    out.insert(out.end(), width - significant, 0);
    out.insert(out.end(), number.begin() + static_cast<std::ptrdiff_t>(skip), number.end());
}

}  // namespace

SecretBytes import_key_data(std::uint8_t algo, const std::vector<SecretBytes>& numbers,
                            std::uint8_t pin_policy, std::uint8_t bio_policy) {
    const Bytes policies = policy_tlvs(pin_policy, bio_policy);
    SecretBytes out;
    if (is_rsa(algo)) {
        if (numbers.size() != 5)
            throw std::invalid_argument("RSA import needs p, q, dp, dq and qinv");
        // Each CRT number is half the modulus length: 128 bytes for RSA2048, 64 for RSA1024.
        const std::size_t w = algo_size(algo) / 2;
        out.reserve(5 * (3 + w) + policies.size());  // one buffer, never grown
        // Writes tags 1 to 5 in the order of `numbers`, which the message above names as p, q, dp,
        // dq, qinv.
        for (std::uint8_t i = 0; i < 5; ++i) put_fixed_tlv(out, i + 1u, numbers[i], w);
    } else if (is_ec(algo)) {
        if (numbers.size() != 1) throw std::invalid_argument("EC import needs the private scalar");
        // One TLV at most three header bytes plus the coordinate size: 48 bytes under tag 0x06 for
        // ECCP384.
        out.reserve(3 + algo_size(algo) + policies.size());
        put_fixed_tlv(out, 0x06, numbers[0], algo_size(algo));
    } else {
        throw std::invalid_argument("Unsupported algorithm: " + hex2(algo));
    }
    // The policy TLVs always follow the key numbers.
    out.insert(out.end(), policies.begin(), policies.end());
    return out;
}

// ------------------------------------------------------------------ signing

const Bytes& sha256_digest_info_prefix() {
    // The DER DigestInfo header for SHA-256, 19 bytes long. With a 32-byte hash it makes T = 51
    // bytes.
    static const Bytes p{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    return p;
}

Bytes pkcs1_15_pad(std::uint8_t algo, const Bytes& hash) {
    // Any algorithm other than RSA1024 is padded to 256 bytes.
    const std::size_t em_len = algo == RSA1024 ? 128 : 256;
    const Bytes t = cat({sha256_digest_info_prefix(), hash});
    // Requires room for at least eight 0xFF bytes plus the three fixed bytes.
    if (t.size() + 11 > em_len) throw std::invalid_argument("Digest too long for the modulus");
    Bytes out{0x00, 0x01};
    // For RSA2048 with SHA-256: 256 − 51 − 3 = 202 bytes of 0xFF, so 00 01, the 202 FFs, 00 and T
    // total 256 bytes.
    out.insert(out.end(), em_len - t.size() - 3, 0xFF);
    out.push_back(0x00);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// RSA input must be the full padded block of the modulus length. EC input may be any length up to
// the coordinate size.
bool sign_len_ok(std::uint8_t algo, std::size_t len) {
    switch (algo) {
    case RSA1024: return len == 128;
    case RSA2048: return len == 256;
    case ECCP256: return len <= 32;
    case ECCP384: return len <= 48;
    default: return false;
    }
}

Bytes sign_request(const Bytes& input) {
    // An empty 0x82 element, asking for the response, goes before 0x81 with the input.
    return tlv(DYN_AUTH, cat({{0x82, 0x00}, tlv(0x81, input)}));
}

Bytes signature_of(const Bytes& answer) {
    // Unwraps DYN_AUTH, then 0x82. An empty signature is treated as an error.
    Bytes sig = unpack(0x82, unpack(DYN_AUTH, answer));
    if (sig.empty()) throw Malformed("Empty signature in the card's answer");
    return sig;
}

// ------------------------------------------------------------------ data objects

Bytes get_data_request(std::uint32_t id) { return tlv(OBJ_ID, obj_id_bytes(id)); }

Bytes put_data_request(std::uint32_t id, const Bytes& content) {
    // The object id TLV precedes the data TLV.
    return cat({tlv(OBJ_ID, obj_id_bytes(id)), tlv(OBJ_DATA, content)});
}

Bytes object_content(const Bytes& answer) {
    Element e = read_element(answer);
    // Only the OBJ_DATA or OBJ_DISCOVERY tag is accepted as the outer element.
    if (e.tag != OBJ_DATA && e.tag != OBJ_DISCOVERY)
        throw std::invalid_argument("Wrong tag in response data!");
    return std::move(e.value);
}

Bytes certificate_object(const Bytes& der) {
    // CERT_INFO 00 marks the certificate as uncompressed, and the LRC element is empty.
    return cat({tlv(CERTIFICATE, der), tlv(CERT_INFO, {0x00}), tlv(LRC, {})});
}

std::optional<Bytes> certificate_of_object(const Bytes& content) {
    const auto fields = read_dict(content);
    auto info = fields.find(CERT_INFO);
    // A missing CERT_INFO is accepted. When present, it must be exactly {00}.
    if (info != fields.end() && info->second != Bytes{0x00})
        throw std::runtime_error("Compressed certificates are not supported!");
    auto cert = fields.find(CERTIFICATE);
    // An object without a CERTIFICATE element gives nullopt rather than an error.
    if (cert == fields.end()) return std::nullopt;
    return cert->second;
}

// ------------------------------------------------------------------ DER splicing

SignedParts split_signed(const Bytes& der) {
    const Element outer = read_element(der);
    if (outer.tag != 0x30) throw Malformed("Not a DER SEQUENCE");
    std::vector<Bytes> whole;
    std::size_t pos = 0;
    const Bytes& v = outer.value;
    while (pos < v.size()) {
        Element e = read_element(v.data() + pos, v.size() - pos);
        // Each child is copied whole, header included, because `pos` advances by e.size. Splicing
        // can then reuse the parts verbatim.
        whole.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(pos),
                           v.begin() + static_cast<std::ptrdiff_t>(pos + e.size));
        pos += e.size;
    }
    // Expects tbs, algorithm and signature, in that order.
    if (whole.size() != 3) throw Malformed("A signed structure has three parts");
    return {whole[0], whole[1], whole[2]};
}

Bytes splice_signature(const SignedParts& parts, const Bytes& signature) {
    // A leading 00 says the BIT STRING has no unused bits. The old third part is dropped and
    // replaced by `signature`.
    const Bytes bits = tlv(0x03, cat({{0x00}, signature}));
    return tlv(0x30, cat({parts.tbs, parts.algorithm, bits}));
}

Bytes request_info(const Bytes& subject, const Bytes& public_key_info) {
    // Builds PKCS#10 CertificationRequestInfo: version INTEGER 0, subject, key info and empty
    // attributes [0] (A0 00). The arguments must already be DER.
    return tlv(0x30, cat({{0x02, 0x01, 0x00}, subject, public_key_info, {0xA0, 0x00}}));
}

Bytes sha256_signature_algorithm(bool rsa) {
    // 1.2.840.113549.1.1.11 with NULL; 1.2.840.10045.4.3.2 alone.
    if (rsa)
        return {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    return {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
}

Bytes certificate_info(const Bytes& serial, const Bytes& algorithm, const Bytes& issuer,
                       const Bytes& not_before, const Bytes& not_after, const Bytes& subject,
                       const Bytes& public_key_info) {
    const Bytes version = {0xA0, 0x03, 0x02, 0x01, 0x02};  // [0] EXPLICIT INTEGER 2 (v3)
    // Validity is built here as a SEQUENCE of the two times. Every other field must already be
    // DER.
    return tlv(0x30, cat({version, serial, algorithm, issuer,
                          tlv(0x30, cat({not_before, not_after})), subject, public_key_info}));
}

Bytes unsigned_integer(const Bytes& number) {
    auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    Bytes value(first, number.end());
    // A 00 byte is prepended when the value is empty or its top bit is set, keeping it
    // non-negative. {00, 00, 80} gives 02 02 00 80, and {} gives 02 01 00.
    if (value.empty() || value.front() & 0x80) value.insert(value.begin(), 0x00);
    return tlv(0x02, value);
}

namespace {

/// BIT STRING without unused bits.
Bytes bit_string(const Bytes& bytes) { return tlv(0x03, cat({{0x00}, bytes})); }

}  // namespace

Bytes rsa_public_key_info(const Bytes& modulus, const Bytes& exponent) {
    // rsaEncryption 1.2.840.113549.1.1.1 with NULL parameters.
    const Bytes algorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // RSAPublicKey (modulus, exponent) is wrapped in a BIT STRING under the algorithm.
    const Bytes key = tlv(0x30, cat({unsigned_integer(modulus), unsigned_integer(exponent)}));
    return tlv(0x30, cat({algorithm, bit_string(key)}));
}

Bytes ec_public_key_info(std::uint8_t algo, const Bytes& point) {
    // id-ecPublicKey 1.2.840.10045.2.1, then prime256v1 1.2.840.10045.3.1.7 or
    // secp384r1 1.3.132.0.34.
    const Bytes ec_public_key = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    Bytes curve;
    if (algo == ECCP256)
        curve = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    else if (algo == ECCP384)
        curve = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    else
        throw std::invalid_argument("Not an EC algorithm");
    return tlv(0x30, cat({tlv(0x30, cat({ec_public_key, curve})), bit_string(point)}));
}

Bytes standard_ec_point(std::uint8_t algo, const Bytes& info) {
    // 65 = 1 + 2·32 and 97 = 1 + 2·48: a 04 byte followed by X and Y.
    const std::size_t point_size = algo == ECCP256 ? 65 : algo == ECCP384 ? 97 : 0;  // 04 X Y
    if (point_size == 0 || info.size() < point_size) return {};
    Bytes point(info.end() - static_cast<std::ptrdiff_t>(point_size), info.end());
    // Accepts the trailing bytes only when re-encoding them reproduces `info` exactly. Any other
    // key-info shape gives an empty result.
    if (point.front() != 0x04 || ec_public_key_info(algo, point) != info) return {};
    return point;
}

Bytes replace_all(const Bytes& data, const Bytes& from, const Bytes& to) {
    // An empty pattern returns the data unchanged instead of matching at every position.
    if (from.empty()) return data;
    Bytes out;
    auto it = data.begin();
    while (true) {
        auto hit = std::search(it, data.end(), from.begin(), from.end());
        out.insert(out.end(), it, hit);
        if (hit == data.end()) break;
        out.insert(out.end(), to.begin(), to.end());
        // The search resumes after each match, so matches never overlap and inserted bytes are
        // never rescanned. Replacing AA with B in AAA gives BA.
        it = hit + static_cast<std::ptrdiff_t>(from.size());
    }
    return out;
}

// ------------------------------------------------------------------ file formats

bool is_pem(std::span<const std::uint8_t> data) {
    static const std::string_view marker = "-----BEGIN";
    // The marker may appear anywhere in the data, not only at the start.
    return !data.empty() &&
           std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end();
}

bool is_pkcs12(std::span<const std::uint8_t> data) {
    try {
        // The headers are enough: a SEQUENCE, then INTEGER 3 (no copy of the file).
        const TlvHeader outer = read_tlv_header(data);
        if (outer.tag != 0x30) return false;
        // Reads the first element inside the outer header without copying the file; it must be
        // INTEGER with the single byte 03. Only Malformed is turned into false; other exceptions
        // propagate.
        const Element version = read_element(data.data() + outer.head, outer.length);
        return version.tag == 0x02 && version.value == Bytes{0x03};
    } catch (const Malformed&) { return false; }
}

// ------------------------------------------------------------------ text

std::string decimal_list(const Bytes& data) {
    std::string s = "[";
    // {1, 2, 255} gives "[1, 2, 255]", and empty data gives "[]".
    for (std::size_t i = 0; i < data.size(); ++i) s += (i ? ", " : "") + std::to_string(data[i]);
    return s + "]";
}

}  // namespace qorvan::piv
