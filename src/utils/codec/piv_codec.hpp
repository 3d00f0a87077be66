// The PIV application's vocabulary (NIST SP 800-73-4 plus the maker's instructions) and
// its pure data layouts: BER-TLV read strictly, command chaining, PIN packing, the key
// generation / import / signing / authentication templates, data objects, and splicing a
// card's signature into a DER certificate or request. No device access and no crypto here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/codec/secret_bytes.hpp"
#include "utils/codec/tlv.hpp"

namespace qorvan::piv {

using qorvan::Bytes;

/// Instruction codes.
enum INS : std::uint8_t {
    VERIFY = 0x20,
    CHANGE_REFERENCE = 0x24,
    RESET_RETRY = 0x2C,
    GENERATE_ASYMMETRIC = 0x47,
    AUTHENTICATE = 0x87,
    SEND_REMAINING = 0xC0,
    GET_DATA = 0xCB,
    PUT_DATA = 0xDB,
    SET_MGMKEY = 0xCF,
    IMPORT_KEY = 0xE3,
    GET_VERSION = 0xE2,
    RESET = 0xFC,
    SET_PIN_RETRIES = 0xFE,
    ATTEST = 0xFB,
    APPLICATION = 0xE1,
    GET_MGMKEY = 0xFF,
    SET_BIOPOLICY = 0xED,
    SET_CACHEDTIME = 0xEB,
};

/// Algorithm identifiers (P1 of AUTHENTICATE and IMPORT KEY, tag 80 of key generation).
enum ALGO : std::uint8_t {
    TDES = 0x03,
    RSA1024 = 0x06,
    RSA2048 = 0x07,
    ECCP256 = 0x11,
    ECCP384 = 0x14
};

/// Member names and values of ALGO, in declaration order.
const std::vector<std::pair<std::string, std::int64_t>>& algo_members();
/// "RSA2048" for RSA2048; throws std::invalid_argument for a value that is no member.
std::string algo_name(std::uint8_t algo);
/// True for RSA1024 and RSA2048.
inline bool is_rsa(std::uint8_t algo) { return algo == RSA1024 || algo == RSA2048; }
/// True for ECCP256 and ECCP384.
inline bool is_ec(std::uint8_t algo) { return algo == ECCP256 || algo == ECCP384; }
/// Modulus bytes of an RSA algorithm, field bytes of a curve; 0 for TDES.
std::size_t algo_size(std::uint8_t algo);

/// Key references (slots).
enum SLOT : std::uint8_t {
    AUTHENTICATION = 0x9A,
    CARD_MANAGEMENT = 0x9B,
    SIGNATURE = 0x9C,
    KEY_MANAGEMENT = 0x9D,
    CARD_AUTH = 0x9E,
    RETIRED1 = 0x82,
    RETIRED20 = 0x95,
    ATTESTATION = 0xF9,
};
/// True when `value` is a slot (9A..9E, 82..95, F9).
bool is_slot(std::int64_t value);
/// The slot named by hexadecimal text ("9a"); throws std::invalid_argument with the text.
std::uint8_t parse_slot(const std::string& text);

/// Data objects of the slots and of the card.
enum OBJ : std::uint32_t {
    OBJ_CAPABILITY = 0x5FC107,
    OBJ_CHUID = 0x5FC102,
    OBJ_AUTHENTICATION = 0x5FC105,
    OBJ_FINGERPRINTS = 0x5FC103,
    OBJ_SECURITY = 0x5FC106,
    OBJ_FACIAL = 0x5FC108,
    OBJ_SIGNATURE = 0x5FC10A,
    OBJ_KEY_MANAGEMENT = 0x5FC10B,
    OBJ_CARD_AUTH = 0x5FC101,
    OBJ_DISCOVERY = 0x7E,
    OBJ_KEY_HISTORY = 0x5FC10C,
    OBJ_IRIS = 0x5FC121,
    OBJ_RETIRED1 = 0x5FC10D,
    OBJ_ATTESTATION = 0x5FFF01,
};
/// The object of a slot; throws std::invalid_argument for 9B, which has none.
std::uint32_t obj_from_slot(std::uint8_t slot);
/// The identifier bytes: the value big-endian without leading zero bytes.
Bytes obj_id_bytes(std::uint32_t object_id);

/// BER-TLV tags.
enum TAG : std::uint32_t {
    DYN_AUTH = 0x7C,
    OBJ_ID = 0x5C,
    OBJ_DATA = 0x53,
    CERTIFICATE = 0x70,
    CERT_INFO = 0x71,
    TAG_ALGO = 0x80,
    PIN_POLICY_TAG = 0xAA,
    BIO_POLICY_TAG = 0xBC,
    LRC = 0xFE,
    PUBLIC_KEY_TEMPLATE = 0x7F49,
    GEN_TEMPLATE = 0xAC,
};

/// PIN policies of a key.
enum PIN_POLICY : std::uint8_t { PIN_DEFAULT = 0, PIN_NEVER = 1, PIN_ONCE = 2, PIN_ALWAYS = 3 };
const std::vector<std::pair<std::string, std::int64_t>>& pin_policy_members();
/// Fingerprint (bio) policies of a key.
enum BIO_POLICY : std::uint8_t { BIO_DEFAULT = 0, BIO_NEVER = 1, BIO_ALWAYS = 2, BIO_CACHED = 3 };
const std::vector<std::pair<std::string, std::int64_t>>& bio_policy_members();

/// Key references of VERIFY and CHANGE REFERENCE.
inline constexpr std::uint8_t PIN = 0x80;
inline constexpr std::uint8_t PUK = 0x81;

/// A value in the wrong form: the message and the offending value.
class BadFormat : public std::runtime_error {
public:
    BadFormat(const std::string& message, std::string bad_value)
        : std::runtime_error(message), bad_value(std::move(bad_value)) {}
    std::string bad_value;  ///< the offending value, as text
};

/// A card answer or file whose TLV structure is cut short or otherwise unusable (the
/// BER-TLV reader's own error, so that its refusals and this layer's are caught as one).
using Malformed = TlvError;

// ------------------------------------------------------------------ TLV, read strictly

/// One BER-TLV element read from a buffer.
using Element = TlvElement;

/// The element at the start of `data` (the one BER-TLV reader, see utils/codec/tlv.hpp).
/// Throws Malformed when the tag, the length or the value is cut short, the length is
/// indefinite or takes more than three bytes.
inline Element read_element(const std::uint8_t* data, std::size_t n) { return read_tlv({data, n}); }
inline Element read_element(const Bytes& data) { return read_tlv(data); }
/// Every element of `data`, one after the other (Malformed as above).
inline std::vector<Element> read_elements(const Bytes& data) { return read_tlvs(data); }
/// Tag → value of the elements of `data`; a later equal tag replaces the value.
inline std::map<std::uint32_t, Bytes> read_dict(const Bytes& data) { return read_tlv_dict(data); }
/// The value of the first element, which must carry `tag`; else std::invalid_argument
/// "Wrong tag, got 7d expected 7c".
inline Bytes unpack(std::uint32_t tag, const Bytes& data) { return unpack_tlv(tag, data); }
/// The encoded element (tag bytes, DER length, value).
inline Bytes tlv(std::uint32_t tag, const Bytes& value) { return encode_tlv(tag, value); }
/// Concatenation helper.
Bytes cat(std::initializer_list<Bytes> parts);

// ------------------------------------------------------------------ APDUs

/// Command data cut for chaining: pieces of at most 255 bytes; every piece but the last
/// goes with CLA 10. Empty data gives one empty piece.
std::vector<Bytes> chain_pieces(const Bytes& data);
/// Most GET RESPONSE rounds after 61xx (as the transports allow).
inline constexpr int kMaxGetResponse = 32;

// ------------------------------------------------------------------ PIN and PUK

/// UTF-8 bytes padded with FF to 8; BadFormat "PIN/PUK too large (max 8 bytes, was N)".
SecretBytes pack_pin(std::string_view pin);
/// True for 6 to 8 characters (UTF-8 code points).
bool valid_pin_length(std::string_view pin);

// ------------------------------------------------------------------ management key

/// Length of the three-key 3DES management key.
inline constexpr std::size_t kManagementKeyLength = 24;
/// Decodes the -k / -n text; empty text gives an empty key; a non-empty key must be 24
/// bytes. Throws std::invalid_argument with the text itself.
SecretBytes parse_management_key(const std::string& text);
/// 7C 02 80 00: asks the card for its witness.
Bytes witness_request();
/// The encrypted witness of an answer 7C 0A 80 08 <8 bytes>; nullopt for anything else.
std::optional<Bytes> witness_of(const Bytes& answer);
/// 7C 14 80 08 <decrypted witness> 81 08 <challenge>.
Bytes challenge_request(const Bytes& witness, const Bytes& challenge);
/// The encrypted challenge of an answer 7C 0A 82 08 <8 bytes>; nullopt for anything else.
std::optional<Bytes> challenge_response_of(const Bytes& answer);
/// 03 9B 18 <key>: data of SET MANAGEMENT KEY for a key of kManagementKeyLength bytes (the
/// callers check it), in one wiped buffer.
SecretBytes set_management_key_data(std::span<const std::uint8_t> key);

// ------------------------------------------------------------------ keys

/// AC <80 01 algo [AA 01 pin] [BC 01 bio]>; DEFAULT policies add nothing.
Bytes generate_request(std::uint8_t algo, std::uint8_t pin_policy, std::uint8_t bio_policy);
/// [AA 01 pin] [BC 01 bio] as in the generation request.
Bytes policy_tlvs(std::uint8_t pin_policy, std::uint8_t bio_policy);

/// A public key as the card gives it.
struct PublicKeyParts {
    Bytes modulus;   ///< RSA: modulus, exactly algo_size() bytes, top bit set
    Bytes exponent;  ///< RSA: public exponent without leading zeros
    Bytes point;     ///< EC: uncompressed point 04 X Y
};
/// Reads the 7F49 answer of GENERATE ASYMMETRIC for `algo`. Throws std::invalid_argument
/// for a wrong tag, Malformed for a cut-short or wrong-size key, std::runtime_error for TDES.
PublicKeyParts parse_public_key(std::uint8_t algo, const Bytes& answer);

/// `number` (big-endian, leading zeros allowed) left-filled to `width`; Malformed when
/// its significant bytes do not fit.
Bytes fixed_width(const Bytes& number, std::size_t width);
/// Import data: RSA (p, q, dp, dq, qinv) under tags 01..05, or the EC scalar under 06,
/// each at the algorithm's width, then the policy TLVs.
/// Built in one wiped buffer of its final size.
SecretBytes import_key_data(std::uint8_t algo, const std::vector<SecretBytes>& numbers,
                            std::uint8_t pin_policy, std::uint8_t bio_policy);

// ------------------------------------------------------------------ signing

/// The SHA-256 DigestInfo prefix (RFC 8017 §9.2 note 1).
const Bytes& sha256_digest_info_prefix();
/// EMSA-PKCS1-v1_5 of a SHA-256 hash: 128 bytes for RSA1024, 256 otherwise.
Bytes pkcs1_15_pad(std::uint8_t algo, const Bytes& sha256_hash);
/// True when `len` is an accepted raw signature input length for `algo`.
bool sign_len_ok(std::uint8_t algo, std::size_t len);
/// 7C <82 00 81 L input>.
Bytes sign_request(const Bytes& input);
/// The signature in an answer 7C <82 L sig>; std::invalid_argument on a wrong tag,
/// Malformed when cut short or empty.
Bytes signature_of(const Bytes& answer);

// ------------------------------------------------------------------ data objects

/// 5C <id>.
Bytes get_data_request(std::uint32_t object_id);
/// 5C <id> 53 <content>.
Bytes put_data_request(std::uint32_t object_id, const Bytes& content);
/// The content of a GET DATA answer: its first element must be 53 or 7E, else
/// std::invalid_argument "Wrong tag in response data!".
Bytes object_content(const Bytes& answer);
/// 70 <der> 71 01 00 FE 00.
Bytes certificate_object(const Bytes& der);
/// The DER certificate in an object's content: "Compressed certificates are not
/// supported!" for 71 other than 00; nullopt when 70 is missing.
std::optional<Bytes> certificate_of_object(const Bytes& content);

// ------------------------------------------------------------------ DER splicing

/// The three elements of a signed DER structure (to-be-signed, algorithm, signature).
struct SignedParts {
    Bytes tbs;        ///< the whole to-be-signed element
    Bytes algorithm;  ///< the whole signature algorithm element
    Bytes signature;  ///< the whole BIT STRING element
};
/// Splits a DER SEQUENCE of three elements (certificate, CSR). Malformed otherwise.
SignedParts split_signed(const Bytes& der);
/// The structure again, with BIT STRING 00 <signature> as its signature.
Bytes splice_signature(const SignedParts& parts, const Bytes& signature);
/// PKCS#10 CertificationRequestInfo (RFC 2986 section 4.1): version 0, the subject Name and
/// the SubjectPublicKeyInfo as given (DER), and no attributes (an empty [0] SET).
Bytes request_info(const Bytes& subject, const Bytes& public_key_info);
/// X.509 v3 TBSCertificate (RFC 5280 section 4.1) without unique identifiers or extensions:
/// version 3, `serial` (DER INTEGER), then the signature AlgorithmIdentifier, issuer Name,
/// notBefore and notAfter Times, subject Name and SubjectPublicKeyInfo as given (DER).
Bytes certificate_info(const Bytes& serial, const Bytes& algorithm, const Bytes& issuer,
                       const Bytes& not_before, const Bytes& not_after, const Bytes& subject,
                       const Bytes& public_key_info);
/// DER INTEGER of an unsigned big-endian number (leading zeros dropped; 00 in front of a high
/// first bit; zero is 02 01 00).
Bytes unsigned_integer(const Bytes& number);
/// AlgorithmIdentifier of a SHA-256 signature: sha256WithRSAEncryption with NULL parameters
/// (RFC 4055) for RSA, ecdsa-with-SHA256 without parameters (RFC 5758) for EC.
Bytes sha256_signature_algorithm(bool rsa);
/// DER SubjectPublicKeyInfo of an RSA key (rsaEncryption, NULL parameters; RFC 3279) from
/// its modulus and public exponent (big-endian, unsigned).
Bytes rsa_public_key_info(const Bytes& modulus, const Bytes& exponent);
/// DER SubjectPublicKeyInfo of an EC key on the named curve of `algo` (ECCP256, ECCP384;
/// RFC 5480) with `point` as it stands; std::invalid_argument for another algorithm.
Bytes ec_public_key_info(std::uint8_t algo, const Bytes& point);
/// The uncompressed point (04 X Y) of `info` when `info` is exactly ec_public_key_info(algo,
/// point) for one; empty otherwise (another layout, curve or point form, or `algo` not EC).
Bytes standard_ec_point(std::uint8_t algo, const Bytes& info);
/// `data` with every occurrence of `from` replaced by `to`.
Bytes replace_all(const Bytes& data, const Bytes& from, const Bytes& to);

// ------------------------------------------------------------------ file formats

/// True when `data` is not empty and holds "-----BEGIN".
bool is_pem(std::span<const std::uint8_t> data);
/// True when the first element is a SEQUENCE whose first element is INTEGER 3 (PFX v3).
bool is_pkcs12(std::span<const std::uint8_t> data);

// ------------------------------------------------------------------ text

/// "[1, 2, 3]": bytes as a bracketed list of decimal numbers.
std::string decimal_list(const Bytes& data);

}  // namespace qorvan::piv
