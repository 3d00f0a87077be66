// authenticatorLargeBlobs (CTAP 2.1 §6.10) and the large-blob entry format (§6.10.4).
#include "qzfido2/ctap2/blob.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#if QZFIDO2_HAVE_ZLIB
#include <zlib.h>
#endif

#include "../openssl_handles.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

// Every validation failure in this file is raised as std::runtime_error. read and put_blob catch
// exactly that type, so a bad entry does not stop their scans.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// AES-GCM uses a 12-byte nonce and a 16-byte tag for every entry.
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
/// Bytes of a request's own framing that a fragment leaves room for (CTAP 2.1 §6.10.2).
constexpr size_t REQUEST_OVERHEAD = 64;

Value entry_key(large_blob::ENTRY k) { return Value(static_cast<int>(k)); }

/// "blob" followed by the uncompressed size as a 64-bit little-endian integer.
Bytes associated_data(uint64_t orig_size) {
    // For example, orig_size 300 (0x12C) yields 'b','l','o','b',0x2C,0x01 followed by six zero
    // bytes.
    Bytes ad{'b', 'l', 'o', 'b'};
    for (int i = 0; i < 8; ++i) ad.push_back(static_cast<uint8_t>(orig_size >> (8 * i)));
    return ad;
}

/// AES-256-GCM; decryption returns nullopt when the tag does not verify.
std::optional<Bytes> aes_gcm(bool encrypt, std::span<const uint8_t> key,
                             std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                             std::span<const uint8_t> in, uint8_t* tag) {
    // The cipher, IV length, then key and nonce are set in that order. The associated data goes in
    // through an update with no output buffer, then the data. GCM is a stream mode, so the output
    // is exactly as long as the input.
    detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("AES-GCM: out of memory");
    int len = 0;
    Bytes out(in.size());
    const bool ok =
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1 &&
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) == 1 &&
        EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) == 1;
    if (!ok) fail("AES-GCM failed");
    // When decrypting, the expected tag has to be set before the final call, because that call is
    // where it is checked.
    if (!encrypt &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag) != 1)
        fail("AES-GCM failed");
    int last = 0;
    // On decryption, a failing final call means the tag did not verify. The unverified plaintext
    // is wiped before nullopt is returned.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &last) != 1) {
        if (encrypt) fail("AES-GCM failed");
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    // When encrypting, the tag exists only after the final call, so it is read here.
    if (encrypt &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) != 1)
        fail("AES-GCM failed");
    return out;
}

#if QZFIDO2_HAVE_ZLIB
/// Inflates with the given window bits (15: zlib stream, -15: raw DEFLATE); nullopt when the
/// data is not such a stream. Output stops at `cap` bytes.
std::optional<Bytes> inflate_with(std::span<const uint8_t> data, int window_bits, uint64_t cap) {
    // A zeroed z_stream leaves the allocator fields null, so zlib uses its defaults.
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) fail("zlib: inflateInit failed");
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    Bytes out;
    int rc = Z_OK;
    while (out.size() < cap) {
        // Grow with what the stream actually yields, never by the size the entry claims.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(cap - out.size(), 16384));
        const size_t before = out.size();
        out.resize(before + chunk);
        zs.next_out = out.data() + before;
        zs.avail_out = static_cast<uInt>(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Shrinks the buffer back to the bytes inflate actually wrote.
        out.resize(before + (chunk - zs.avail_out));
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) break;  // Z_BUF_ERROR: truncated; Z_DATA_ERROR: not this format
    }
    inflateEnd(&zs);
    // Reaching cap returns the output even when the stream is unfinished. Because decompress
    // passes max_size + 1, such a result can never equal the declared size, so read rejects it.
    if (out.size() >= cap) return out;  // too long: the caller compares with the size
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}
#endif

}  // namespace

namespace large_blob {

// The CBOR array is followed by the first CHECK_SIZE bytes of its SHA-256; deserialize checks this
// against the same prefix.
Bytes serialize(const cbor::Array& entries) {
    Bytes out = cbor::encode(Value(entries));
    const Bytes check = sha256(out);
    out.insert(out.end(), check.begin(), check.begin() + CHECK_SIZE);
    return out;
}

cbor::Array deserialize(std::span<const uint8_t> serialized) {
    // Data too short to hold a check, or a check that does not match, both yield an empty array
    // rather than an error. A malformed CBOR body that passes the check still throws.
    if (serialized.size() < CHECK_SIZE + 1) return {};
    const auto data = serialized.first(serialized.size() - CHECK_SIZE);
    const Bytes check = sha256(data);
    if (!std::equal(check.begin(), check.begin() + CHECK_SIZE, serialized.end() - CHECK_SIZE))
        return {};
    Value array = cbor::decode(data);
    if (!array.is_array()) fail("Large-blob array is not a CBOR array");
    return std::move(array.as_array());
}

Bytes compress(std::span<const uint8_t> data) {
#if QZFIDO2_HAVE_ZLIB
    z_stream zs{};
    // Window bits of -15 give raw DEFLATE with no zlib header; the memory level is 8.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("zlib: deflateInit failed");
    // deflateBound sizes the buffer so that a single Z_FINISH call can emit the whole stream.
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) fail("zlib: deflate failed");
    return out;
#else
    (void)data;
    fail("Large-blob compression needs zlib");
#endif
}

Bytes decompress(std::span<const uint8_t> data, uint64_t max_size) {
#if QZFIDO2_HAVE_ZLIB
    // One byte past max_size lets overlong output be detected. UINT64_MAX is left as is so that
    // the addition cannot wrap to zero.
    const uint64_t cap = max_size == UINT64_MAX ? max_size : max_size + 1;
    // A zlib-wrapped stream is tried first, then raw DEFLATE. Either one is accepted.
    if (auto out = inflate_with(data, 15, cap)) return std::move(*out);
    if (auto out = inflate_with(data, -15, cap)) return std::move(*out);
    fail("Large-blob data does not inflate");
#else
    (void)data;
    (void)max_size;
    fail("Large-blob compression needs zlib");
#endif
}

// Each seal draws a fresh random nonce and compresses before encrypting. The associated data binds
// the uncompressed size, and the ciphertext is stored with its tag appended.
cbor::Value seal(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    if (key.size() != 32) fail("Large-blob key must be 32 bytes");
    Bytes nonce(NONCE_SIZE);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) fail("RAND_bytes failed");
    const Bytes compressed = compress(data);
    uint8_t tag[TAG_SIZE];
    // With encrypt set, aes_gcm throws on failure instead of returning nullopt, so this
    // dereference always finds a value.
    Bytes ct = *aes_gcm(true, key, nonce, associated_data(data.size()), compressed, tag);
    ct.insert(ct.end(), tag, tag + TAG_SIZE);
    return Value(
        cbor::Map{{entry_key(ENTRY::CIPHERTEXT), Value(std::move(ct))},
                  {entry_key(ENTRY::NONCE), Value(std::move(nonce))},
                  {entry_key(ENTRY::ORIG_SIZE), Value(static_cast<uint64_t>(data.size()))}});
}

// Checks every field's type, size and sign before decrypting. A wrong key and a tampered entry
// give the same "Wrong key" failure.
Opened open(std::span<const uint8_t> key, const cbor::Value& entry) {
    if (key.size() != 32) fail("Large-blob key must be 32 bytes");
    const Value* ct = entry.find(entry_key(ENTRY::CIPHERTEXT));
    const Value* nonce = entry.find(entry_key(ENTRY::NONCE));
    const Value* size = entry.find(entry_key(ENTRY::ORIG_SIZE));
    if (!ct || !nonce || !size || !ct->is_bytes() || !nonce->is_bytes() || !size->is_int() ||
        size->as_integer().negative || ct->as_bytes().size() < TAG_SIZE ||
        nonce->as_bytes().size() != NONCE_SIZE)
        fail("Invalid entry");
    const Bytes& data = ct->as_bytes();
    const uint64_t orig_size = size->as_integer().arg;
    Bytes tag(data.end() - TAG_SIZE, data.end());
    auto plain = aes_gcm(false, key, nonce->as_bytes(), associated_data(orig_size),
                         std::span<const uint8_t>(data).first(data.size() - TAG_SIZE), tag.data());
    if (!plain) fail("Wrong key");
    return {std::move(*plain), orig_size};
}

// Any runtime_error counts as "not this key's entry". So does a decompressed size that differs
// from the declared one; both return nullopt.
std::optional<Bytes> read(std::span<const uint8_t> key, const cbor::Value& entry) {
    try {
        Opened o = open(key, entry);
        Bytes data = decompress(o.compressed, o.orig_size);
        if (data.size() == o.orig_size) return data;
    } catch (const std::runtime_error&) {}
    return std::nullopt;
}

}  // namespace large_blob

bool LargeBlobs::is_supported(const Info& info) { return info.option("largeBlobs"); }

LargeBlobs::LargeBlobs(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
                       std::span<const uint8_t> pin_uv_token)
    : ctap_(ctap), protocol_(std::move(pin_uv_protocol)), token_(pin_uv_token), fragment_size_(0) {
    if (!is_supported(ctap.info())) fail("Authenticator does not support LargeBlobs");
    // With 64 bytes or less no fragment fits: reading would ask for nothing, for ever.
    if (ctap.info().max_msg_size <= REQUEST_OVERHEAD)
        fail("Authenticator's maxMsgSize " + std::to_string(ctap.info().max_msg_size) +
             " leaves no room for large-blob fragments");
    if (!token_.empty() && !protocol_) fail("A PIN/UV auth token needs its protocol");
    // maxSerializedLargeBlobArray is required with largeBlobs (CTAP 2.1 §6.4) and is what
    // ends a read of an array that never ends: without it there is no bound to read to.
    const auto announced = ctap.info().max_large_blob;
    if (!announced)
        fail("Authenticator supports largeBlobs but announces no maxSerializedLargeBlobArray");
    // The read limit is the smaller of the authenticator's announced maximum and this library's
    // MAX_ARRAY.
    max_array_ = static_cast<size_t>(std::min<uint64_t>(*announced, MAX_ARRAY));
    // For example, a maxMsgSize of 1200 gives fragments of 1136 bytes.
    fragment_size_ = static_cast<size_t>(
        std::min<uint64_t>(ctap.info().max_msg_size - REQUEST_OVERHEAD, SIZE_MAX));
}

LargeBlobs::~LargeBlobs() = default;

Bytes LargeBlobs::read_serialized() {
    Bytes out;
    // Each request asks for fragment_size_ bytes at the running offset. Only a short fragment ends
    // the loop, so an array exactly 2 × 1136 bytes long needs a third request that returns 0
    // bytes.
    for (uint64_t offset = 0;; offset += fragment_size_) {
        std::optional<Value> answer = ctap_.large_blobs(offset, Value(fragment_size_));
        const Value* fragment = answer ? answer->find(Value(1)) : nullptr;
        if (!fragment || !fragment->is_bytes())
            fail("Large-blob answer lacks its fragment (a byte string under key 1)");
        const Bytes& data = fragment->as_bytes();
        // An authenticator that sends more than asked is broken; taking it as an empty array
        // would let the next put write over every other credential's blob.
        if (data.size() > fragment_size_)
            fail("Large-blob fragment of " + std::to_string(data.size()) +
                 " bytes, longer than the " + std::to_string(fragment_size_) + " asked for");
        out.insert(out.end(), data.begin(), data.end());
        // An authenticator that never ends its array would keep the reader going for ever.
        if (out.size() > max_array_)
            fail(max_array_ == MAX_ARRAY
                     ? "Large-blob array longer than the " + std::to_string(MAX_ARRAY) +
                           " bytes this library reads"
                     : "Large-blob array longer than the authenticator's maximum of " +
                           std::to_string(max_array_) + " bytes");
        // A fragment shorter than requested, including an empty one, means the array has ended.
        if (data.size() < fragment_size_) return out;
    }
}

cbor::Array LargeBlobs::read_blob_array() { return large_blob::deserialize(read_serialized()); }

void LargeBlobs::write_blob_array(const cbor::Array& blob_array) {
    const Bytes data = large_blob::serialize(blob_array);
    size_t offset = 0;
    // Uses do-while so that at least one fragment is always sent; serialize never yields empty
    // data anyway.
    do {
        const size_t n = std::min(fragment_size_, data.size() - offset);
        const auto fragment = std::span<const uint8_t>(data).subspan(offset, n);
        Value param, protocol;
        if (!token_.empty()) {
            // 32 x 0xFF || 0x0C 0x00 || uint32LE(offset) || SHA-256(fragment) (§6.10.2).
            Bytes message(32, 0xFF);
            message.push_back(0x0C);
            message.push_back(0x00);
            // The offset is written as 32-bit little-endian. For example, 1136 (0x470) becomes
            // 0x70 0x04 0x00 0x00.
            for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(offset >> (8 * i)));
            const Bytes digest = sha256(fragment);
            message.insert(message.end(), digest.begin(), digest.end());
            param = Value(protocol_->authenticate(token_, message));
            protocol = Value(protocol_->version());
        }
        // The total length goes with the first fragment only (CTAP 2.1 §6.10.2).
        const Value length = offset == 0 ? Value(static_cast<uint64_t>(data.size())) : Value();
        // The get slot is empty and the fragment goes in the set slot, with the signature and
        // protocol when a token is held.
        ctap_.large_blobs(offset, {}, Value(fragment), length, param, protocol);
        offset += n;
    } while (offset < data.size());
}

std::optional<Bytes> LargeBlobs::get_blob(std::span<const uint8_t> large_blob_key) {
    if (large_blob_key.size() != 32) fail("Large-blob key must be 32 bytes");
    // Returns the first entry that both decrypts and decompresses to its declared size under this
    // key.
    for (const Value& entry : read_blob_array())
        if (auto data = large_blob::read(large_blob_key, entry)) return data;
    return std::nullopt;
}

void LargeBlobs::put_blob(std::span<const uint8_t> large_blob_key,
                          const std::optional<Bytes>& data) {
    if (large_blob_key.size() != 32) fail("Large-blob key must be 32 bytes");
    cbor::Array kept;
    bool dropped = false;
    // Ownership is decided by open alone, without decompressing. Every entry that opens under this
    // key is dropped, which may be more than one.
    for (Value& entry : read_blob_array()) {
        bool ours = false;
        try {
            large_blob::open(large_blob_key, entry);
            ours = true;
        } catch (const std::runtime_error&) {}
        if (ours)
            dropped = true;
        else
            kept.push_back(std::move(entry));
    }
    if (data) kept.push_back(large_blob::seal(large_blob_key, *data));
    // The array is rewritten only when an entry is added or dropped. Deleting a key that matches
    // nothing sends no write.
    if (data || dropped) write_blob_array(kept);
}

void LargeBlobs::delete_blob(std::span<const uint8_t> large_blob_key) {
    // Deleting is a put with no data: matching entries are dropped and nothing is added.
    put_blob(large_blob_key, std::nullopt);
}

}  // namespace qzfido2::ctap2
