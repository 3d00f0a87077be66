// authenticatorLargeBlobs (CTAP 2.1 §6.10): the serialized large-blob array, read in
// fragments by anyone and written in fragments (the total length with the first one) into a
// pending buffer that replaces the array once complete and its check holds. Writing needs a
// token with the lbw permission while the authenticator is protected by user verification.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

namespace {

// Byte length of the truncated SHA-256 check that trails the serialized large-blob array.
constexpr std::size_t CHECK = 16;

/// The array's trailing check holds: LEFT(SHA-256(data), 16).
bool check_holds(const Bytes& serialized) {
    // At least one data byte must come before the 16-byte check, so any input of 16 bytes or fewer
    // fails.
    if (serialized.size() < CHECK + 1) return false;
    const Bytes data(serialized.begin(), serialized.end() - CHECK);
    const Bytes digest = sha256(data);
    // Only the first CHECK bytes of the 32-byte digest are compared against the array's trailing
    // bytes.
    return equal_ct(digest.data(), serialized.data() + serialized.size() - CHECK, CHECK);
}

}  // namespace

// Until an array has been written, the default is the single byte 0x80 (an empty CBOR array)
// followed by the first 16 bytes of its SHA-256. That is 17 bytes in all, which check_holds
// accepts.
Bytes Impl::blob_array() const {
    if (!state.large_blob_array.empty()) return state.large_blob_array;
    const Bytes empty{0x80};
    Bytes out = empty;
    const Bytes digest = sha256(empty);
    out.insert(out.end(), digest.begin(), digest.begin() + CHECK);
    return out;
}

// Parameter keys are 1 for get (a byte count to read), 2 for set (a fragment), 3 for offset
// (required), 4 for length, and 5 and 6 for the auth param and protocol. Exactly one of get and
// set may be present.
Bytes Impl::large_blobs(const cbor::Value& params) {
    const auto* get = param(params, 1);
    const auto* set = param(params, 2);
    const auto offset_v = as_int(required(params, 3));
    const auto* length = param(params, 4);
    if ((get != nullptr) == (set != nullptr)) fail(INVALID_PARAMETER);
    if (offset_v < 0) fail(INVALID_PARAMETER);
    const auto offset = static_cast<std::size_t>(offset_v);
    // Fragments are capped at 64 bytes below max_msg_size. With max_msg_size 1200, a fragment may
    // be 1136 bytes; at 64 or below, only empty fragments pass.
    const std::size_t max_fragment = config.max_msg_size > 64 ? config.max_msg_size - 64 : 0;

    if (get) {
        if (length) fail(INVALID_PARAMETER);
        const auto n = as_int(*get);
        if (n < 0) fail(INVALID_PARAMETER);
        if (static_cast<std::size_t>(n) > max_fragment) fail(INVALID_LENGTH);
        const Bytes array = blob_array();
        // An offset equal to the array size reads zero bytes, and take clamps reads at the end.
        // For a 17-byte array at offset 10 with get 100, 7 bytes come back.
        if (offset > array.size()) fail(INVALID_PARAMETER);
        const std::size_t take = std::min<std::size_t>(std::size_t(n), array.size() - offset);
        cbor::Map m;
        m.emplace_back(1, Bytes(array.begin() + offset, array.begin() + offset + take));
        return answer(cbor::Value(std::move(m)));
    }

    const Bytes& fragment = as_bytes(*set);
    if (fragment.size() > max_fragment) fail(INVALID_LENGTH);
    std::size_t expected = 0;
    // A write starting at offset 0 must carry the total length. That total must be at least 17
    // bytes and no more than max_large_blob_array, so a maximum of 0 answers
    // LARGE_BLOB_STORAGE_FULL.
    if (offset == 0) {
        if (!length) fail(INVALID_PARAMETER);
        const auto total = as_int(*length);
        if (total < 0) fail(INVALID_PARAMETER);
        if (static_cast<std::uint64_t>(total) > config.max_large_blob_array)
            fail(LARGE_BLOB_STORAGE_FULL);
        if (total < std::int64_t(CHECK + 1)) fail(INVALID_PARAMETER);
        expected = std::size_t(total);
    } else {
        if (length) fail(INVALID_PARAMETER);
        // A nonzero offset with no write pending, or an offset that skips or repeats bytes of the
        // pending buffer, is INVALID_SEQ.
        if (!pending_blob || offset != pending_blob->data.size()) fail(INVALID_SEQ);
        expected = pending_blob->expected;
    }
    // The token is checked only when a PIN is set, a fingerprint is enrolled, or alwaysUv is on.
    // Otherwise writes need no authentication.
    if (uv_protected() || always_uv()) {
        // 32 x 0xFF || 0x0C 0x00 || uint32LE(offset) || SHA-256(fragment).
        Bytes message(32, 0xFF);
        message.push_back(0x0C);
        message.push_back(0x00);
        // The offset is appended as 4 little-endian bytes: offset 300 gives 2C 01 00 00.
        for (int i = 0; i < 4; ++i) message.push_back(std::uint8_t(offset >> (8 * i)));
        message = concat(message, sha256(fragment));
        check_token_no_rp(params, 5, 6, message, PERM_LBW);
    }
    // A fragment that would run past the declared total is rejected before anything is appended.
    if (offset + fragment.size() > expected) fail(INVALID_PARAMETER);
    // A new write at offset 0 discards any earlier unfinished one.
    if (offset == 0) pending_blob = PendingBlob{{}, expected};
    pending_blob->data.insert(pending_blob->data.end(), fragment.begin(), fragment.end());
    if (pending_blob->data.size() < expected) return {OK};
    // The pending buffer is released before the check, and the stored array is replaced only after
    // the check holds.
    Bytes complete = std::move(pending_blob->data);
    pending_blob.reset();
    if (!check_holds(complete)) fail(INTEGRITY_FAILURE);
    state.large_blob_array = std::move(complete);
    dirty = true;
    return {OK};
}

// The MAC is verified with the current token before expiry and permission are checked. A missing
// auth param gives PUAT_REQUIRED, while a bad MAC, an expired token or a missing permission each
// give PIN_AUTH_INVALID. No RP id binding is checked.
void Impl::check_token_no_rp(const cbor::Value& params, int auth_key, int protocol_key,
                             const Bytes& message, std::uint32_t permission) {
    const auto* auth = param(params, auth_key);
    if (!auth) fail(PUAT_REQUIRED);
    const auto p = require_protocol(params, protocol_key);
    if (!p.verify(token, message, as_bytes(*auth))) fail(PIN_AUTH_INVALID);
    if (Clock::now() >= token_expiry) fail(PIN_AUTH_INVALID);
    if (!(token_permissions & permission)) fail(PIN_AUTH_INVALID);
}

// True when a PIN is set, or when a fingerprint sensor has at least one enrolled template.
bool Impl::uv_protected() const {
    return state.pin_hash.has_value() || (config.fingerprint_sensor && !state.templates.empty());
}

}  // namespace qz::sim
