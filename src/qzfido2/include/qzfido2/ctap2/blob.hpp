// authenticatorLargeBlobs (CTAP 2.1 §6.10): the authenticator's large-blob array read and
// written in fragments, and one credential's blob inside it, compressed (raw DEFLATE, RFC
// 1951) and encrypted with AES-256-GCM under the credential's large-blob key (§6.10.4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/secure_bytes.hpp"

namespace qzfido2::ctap2 {

/// The pure parts of the large-blob format: the serialized array and its entries. Every
/// decoder takes authenticator-given bytes and fails with an error, never with a crash or an
/// allocation sized by the input.
namespace large_blob {

/// Keys of one array entry (a CBOR map).
enum class ENTRY : uint8_t { CIPHERTEXT = 1, NONCE = 2, ORIG_SIZE = 3 };

/// Length of the trailing check: LEFT(SHA-256(array encoding), 16).
inline constexpr size_t CHECK_SIZE = 16;

/// The serialized array: the CBOR encoding of `entries` followed by its 16-byte check.
Bytes serialize(const cbor::Array& entries);
/// The entries of a serialized array; a wrong or missing check reads as an empty array
/// (CTAP 2.1 §6.10.3). Throws when the check holds but the bytes are no CBOR array.
cbor::Array deserialize(std::span<const uint8_t> serialized);

/// Raw DEFLATE (RFC 1951) of `data` at the default level.
Bytes compress(std::span<const uint8_t> data);
/// Inflates a zlib stream (RFC 1950) or, failing that, raw DEFLATE (RFC 1951). Produces at
/// most `max_size` bytes and one more: a longer result comes back cut at `max_size` + 1, so
/// the caller sees it is too long without the whole of it ever being held. Throws for data
/// that is neither.
Bytes decompress(std::span<const uint8_t> data, uint64_t max_size);

/// A new entry holding `data` for the credential whose large-blob key is `key` (32 bytes).
cbor::Value seal(std::span<const uint8_t> key, std::span<const uint8_t> data);
/// The compressed plaintext of `entry` and its stored uncompressed size; throws
/// "Invalid entry" for a malformed entry and "Wrong key" when `key` does not open it.
struct Opened {
    Bytes compressed;    ///< the decrypted, still compressed data
    uint64_t orig_size;  ///< uncompressed size the entry states
};
Opened open(std::span<const uint8_t> key, const cbor::Value& entry);
/// The data of `entry` for `key`, or nullopt when it does not open with the key, does not
/// inflate, or inflates to another size than it states.
std::optional<Bytes> read(std::span<const uint8_t> key, const cbor::Value& entry);

}  // namespace large_blob

/// Drives authenticatorLargeBlobs through a Ctap2. Reading needs no token; writing needs a
/// PIN/UV auth token with the lbw permission when the authenticator is protected by a PIN.
/// The object keeps a copy of the token and wipes it when destroyed. Not thread-safe.
class LargeBlobs {
public:
    /// True when the option "largeBlobs" is true.
    static bool is_supported(const Info& info);

    /// Throws "Authenticator does not support LargeBlobs" when unsupported, for a
    /// maxMsgSize that leaves no room for a fragment (64 bytes or less), and when getInfo
    /// lacks maxSerializedLargeBlobArray (0x0B), which CTAP 2.1 requires with largeBlobs.
    LargeBlobs(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol = nullptr,
               std::span<const uint8_t> pin_uv_token = {});
    ~LargeBlobs();
    LargeBlobs(const LargeBlobs&) = delete;
    LargeBlobs& operator=(const LargeBlobs&) = delete;

    /// Bytes asked for or sent in one request: maxMsgSize - 64.
    size_t fragment_size() const { return fragment_size_; }

    /// Most bytes of a serialized array read, whatever the authenticator announces.
    static constexpr size_t MAX_ARRAY = size_t{16} << 20;

    /// The serialized array as stored, read in fragments. Fails for a fragment longer than
    /// asked for and for an array longer than the maxSerializedLargeBlobArray announced
    /// (or MAX_ARRAY, when that is less).
    Bytes read_serialized();
    /// The entries of the array (empty when its check fails).
    cbor::Array read_blob_array();
    /// Replaces the whole array.
    void write_blob_array(const cbor::Array& blob_array);
    /// The data stored for the credential with this large-blob key, or nullopt.
    std::optional<Bytes> get_blob(std::span<const uint8_t> large_blob_key);
    /// Stores `data` for the credential, replacing its earlier entries; without data only
    /// removes them. Writes nothing when nothing changes.
    void put_blob(std::span<const uint8_t> large_blob_key, const std::optional<Bytes>& data);
    /// put_blob without data.
    void delete_blob(std::span<const uint8_t> large_blob_key);

private:
    Ctap2& ctap_;
    std::shared_ptr<const PinProtocolV1> protocol_;
    SecureBytes token_;     ///< the PIN/UV auth token, wiped whenever it is given up
    size_t fragment_size_;  ///< maxMsgSize - 64
    size_t max_array_ = 0;  ///< longest array read: maxSerializedLargeBlobArray, capped
};

}  // namespace qzfido2::ctap2
