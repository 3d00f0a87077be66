// PSKC key containers (RFC 6030) as the seed library reads them: the container is streamed
// once into compact records; encrypted secrets stay encrypted until a record is decoded,
// plain ones are kept decoded in wiping storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seed/header.hpp"
#include "utils/codec/secret_bytes.hpp"

namespace qzauthng {

using Bytes = std::vector<std::uint8_t>;
/// Bytes wiped when they go (files, keys, MAC keys, secrets).
using qorvan::SecretBytes;

/// Result codes of the library's functions (0: success).
enum Result : int {
    OK = 0,
    ERR_ARGUMENT = 1,     ///< a null pointer, an unknown context or index
    ERR_FILE = 2,         ///< a seed or key file that is not a readable regular file, or too big
    ERR_XML = 3,          ///< not well-formed XML, a DOCTYPE, not a PSKC container
    ERR_KEY = 4,          ///< no key, or the key given does not open the container
    ERR_UNSUPPORTED = 5,  ///< a key transport or algorithm this library does not take
    ERR_RECORD = 6,       ///< a record that cannot be read or decoded
};

/// Largest seed file read (bytes): room for bulk exports of some 300,000 encrypted tokens (a
/// 100,000-token pre-shared-key container is about 83 MB). The file is streamed, so memory
/// follows the number of tokens (some 100 bytes each), not this size.
inline constexpr std::size_t MAX_SEED_FILE = 256u << 20;
/// Largest PBKDF2 iteration count accepted (RFC 8018 sets none; this bounds the wait).
inline constexpr std::uint32_t MAX_PBKDF2_ITERATIONS = 10'000'000;
/// Largest PBKDF2 salt accepted (bytes).
inline constexpr std::size_t MAX_PBKDF2_SALT = 1024;

/// Most elements one part of a container (a KeyPackage, the EncryptionKey, the MACMethod)
/// may hold, itself included; a real key package has a few dozen.
inline constexpr std::size_t MAX_PART_ELEMENTS = 4096;
/// Most bytes of names, attribute values and text one part may hold.
inline constexpr std::size_t MAX_PART_BYTES = 1u << 20;

/// One value of a key's data (RFC 6030 §4.3.3) as read from the container, before it is
/// stored compactly: plain text, or IV||ciphertext with its MAC.
struct DataValue {
    bool present = false;    ///< the element exists
    bool encrypted = false;  ///< EncryptedValue rather than PlainValue
    std::string plain;       ///< PlainValue text (base64 for a secret, decimal for numbers)
    Bytes cipher;            ///< IV followed by the CBC ciphertext
    int key_bytes = 0;       ///< AES key size of the EncryptionMethod (16, 24, 32)
    Bytes mac;               ///< ValueMAC (empty when absent)
};

/// Where an encrypted value lies in Container::bytes: IV||ciphertext, then its MAC.
struct CipherRef {
    std::uint32_t offset = 0;      ///< first byte of the IV
    std::uint32_t length = 0;      ///< IV and ciphertext bytes
    std::uint32_t mac_length = 0;  ///< ValueMAC bytes, right after the ciphertext (0: none)
    std::uint8_t key_bytes = 0;    ///< AES key size of its EncryptionMethod (16, 24, 32)
};

/// One key package as the record functions need it, in 60 fixed bytes: what varies in
/// length (ciphertexts, MACs, plain secrets) lies in the container's two arenas, so that
/// 100,000 records take a few megabytes and no allocation of their own.
struct KeyRecord {
    bool ok = true;                  ///< false: read_pskc_rec fails for this record
    bool has_secret = false;         ///< Data/Secret present
    bool encrypted = false;          ///< the secret is an EncryptedValue (else plain, decoded)
    std::uint8_t token_type = 99;    ///< 0 HOTP, 1 TOTP, 99 any other algorithm
    std::uint8_t algid = 0;          ///< 0 SHA1, 1 SHA256, 99 any other suite
    std::uint8_t digits = 6;         ///< ResponseFormat Length (1..10)
    std::uint8_t serial_length = 0;  ///< bytes of serial_text
    char serial_text[MAX_TOKENSN_LEN] = {};  ///< DeviceInfo/SerialNo (not NUL-terminated)
    std::uint32_t interval = 0;              ///< TimeInterval (TOTP default 30)
    /// The secret: in Container::bytes when encrypted; else the decoded plain secret at
    /// `secret.offset`, `secret.length` bytes, in Container::secrets.
    CipherRef secret;

    /// DeviceInfo/SerialNo.
    std::string_view serial() const { return {serial_text, serial_length}; }
};
static_assert(sizeof(KeyRecord) <= 64);

/// A parsed container and the keys that open it.
struct Container {
    std::vector<KeyRecord> records;  ///< key packages in file order
    Bytes bytes;                     ///< the records' ciphertexts and MACs, end to end
    SecretBytes secrets;             ///< the records' plain secrets (decoded), end to end
    SecretBytes mac_key;             ///< decrypted MACKey (empty: no encrypted values)
    std::string mac_digest;          ///< OpenSSL digest name of the MACMethod ("SHA1", ...)
    SecretBytes enc_key;             ///< the pre-shared or derived key (empty: none needed)
};

/// Parses `xml` into `out`, with the raw pre-shared key `psk` (null: none) or the
/// password (null: none), and checks the key on the first encrypted value. Returns OK or
/// the first failure.
int parse_container(const char* xml, std::size_t len, const SecretBytes* psk, const char* password,
                    Container& out);
/// The same, streamed from the open file `fd` (at most `size` bytes, read in small pieces:
/// the file is never held whole).
int parse_container_file(int fd, std::size_t size, const SecretBytes* psk, const char* password,
                         Container& out);

/// Decodes the secret of `rec` into `key`/`key_len` (MAC checked before decrypting).
int decode_secret(const Container& c, const KeyRecord& rec, std::uint8_t (&key)[MAX_TOKENKEY_SIZE],
                  std::uint32_t& key_len);

/// Base64 (RFC 4648) with blanks and line ends ignored; false on any other fault.
bool base64_decode(const std::string& text, Bytes& out);
/// The same into wiping storage (a secret).
bool base64_decode(const std::string& text, SecretBytes& out);

/// AES-CBC decryption of IV||ciphertext with the XML Encryption padding (last byte = pad
/// length 1..16, the other padding bytes arbitrary), checked by hand.
bool aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv_and_ct,
                     SecretBytes& plain);

}  // namespace qzauthng
