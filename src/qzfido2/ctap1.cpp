// CTAP1 / FIDO U2F raw messages: the three requests and their answers.
#include "qzfido2/ctap1.hpp"

#include <cstdio>
#include <limits>

#include "qzfido2/cose.hpp"
#include "qzfido2/u2f_message.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::ctap1 {
namespace {

// This CTAPHID command byte carries the raw APDUs built by send_apdu.
constexpr uint8_t CTAPHID_MSG = 0x03;
constexpr size_t PUBLIC_KEY_SIZE = 65;
// Both the client and the application parameters must be exactly this many bytes. MAX_KEY_HANDLE
// is the largest length that fits in one length byte.
constexpr size_t PARAM_SIZE = 32;
constexpr size_t MAX_KEY_HANDLE = 255;

std::string hexstr(std::span<const uint8_t> data) { return "h'" + to_hex(data) + "'"; }

/// data[from, from + len) cut at the end of `data` (empty when `from` is past it).
Bytes slice(std::span<const uint8_t> data, size_t from, size_t len) {
    // Never throws. With 10 bytes of data, from 8 and len 5 gives bytes 8 and 9; from 10 or more
    // gives an empty result.
    if (from >= data.size()) return {};
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() +
                     static_cast<std::ptrdiff_t>(from + std::min(len, data.size() - from)));
}

/// The size of the DER element that starts `rest` (tag byte, length bytes, value), as
/// U2F hosts have always read it: a first length byte above 0x80 announces n = byte - 0x80
/// length bytes and the size is their big-endian value + n + 2; any other first length byte
/// (0x80 included) is the value's length itself. Length bytes missing at the end count as
/// absent; the result is capped at `rest.size()`, so no value can overflow and the caller
/// never reads past the data.
size_t der_element_size(std::span<const uint8_t> rest) {
    if (rest.size() < 2) throw std::invalid_argument("Not enough data to read the certificate");
    const uint8_t first = rest[1];
    // For example, 0x30 0x45 gives 0x45 + 2 = 71 bytes. 0x80 is taken as a length of 128, giving
    // 130 bytes, capped at rest.size().
    if (first <= 0x80) return std::min<size_t>(size_t(first) + 2, rest.size());
    const size_t n = first - 0x80;
    const auto length_bytes = rest.subspan(2, std::min(n, rest.size() - 2));
    size_t value = 0;
    for (uint8_t b : length_bytes) {
        value = value * 256 + b;
        // Stopping as soon as value exceeds what is left keeps value * 256 from ever overflowing.
        if (value > rest.size()) return rest.size();  // already longer than everything left
    }
    // For example, 0x30 0x82 0x01 0x00 gives n = 2 and value 256, so the size is 256 + 2 + 2 = 260
    // bytes.
    return std::min(value + n + 2, rest.size());
}

uint16_t status_of(std::span<const uint8_t> answer) {
    // Reads the status word big-endian from the last two bytes, so an answer ending in 0x90 0x00
    // gives 0x9000. At least two bytes are required, which send_apdu checks before calling.
    return static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

void require_param(std::span<const uint8_t> param, const char* name) {
    if (param.size() != PARAM_SIZE)
        throw std::invalid_argument(std::string(name) + " must be 32 bytes, not " +
                                    std::to_string(param.size()));
}

}  // namespace

// ---- ApduError --------------------------------------------------------------------------

namespace {
// The text holds the status as four hex digits and the data length, not the data itself.
std::string apdu_error_text(uint16_t code, size_t data_len) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "APDU error: 0x%04X %zu bytes of data", code, data_len);
    return buf;
}
}  // namespace

ApduError::ApduError(uint16_t code, Bytes data)
    : std::runtime_error(apdu_error_text(code, data.size())), code_(code), data_(std::move(data)) {}

// ---- RegistrationData -------------------------------------------------------------------

RegistrationData::RegistrationData(std::span<const uint8_t> data) : raw_(data.begin(), data.end()) {
    if (data.empty()) throw std::invalid_argument("Not enough data to read (need: 1, had: 0).");
    // The layout is: byte 0x05, a 65-byte public key, a one-byte key-handle length, the key
    // handle, a DER certificate, then the signature.
    if (data[0] != 0x05) throw std::invalid_argument("Reserved byte != 0x05");
    const size_t kh_at = 1 + PUBLIC_KEY_SIZE;
    // At least 67 bytes are required, that is the reserved byte, the key and the length byte, so
    // public_key below is always a full 65 bytes.
    if (data.size() <= kh_at)
        throw std::invalid_argument("Not enough data to read (need: 1, had: 0).");
    public_key = slice(data, 1, PUBLIC_KEY_SIZE);
    const size_t kh_len = data[kh_at];
    // A key handle truncated by the data end is kept short. cert_at then equals data.size(), rest
    // is empty and der_element_size throws.
    key_handle = slice(data, kh_at + 1, kh_len);
    const size_t cert_at = kh_at + 1 + key_handle.size();
    const auto rest = data.subspan(cert_at);
    const size_t cert_len = der_element_size(rest);
    certificate = slice(rest, 0, cert_len);
    // The signature is everything after the certificate and may be empty.
    signature = slice(rest, cert_len, rest.size());
}

void RegistrationData::verify(std::span<const uint8_t> app_param,
                              std::span<const uint8_t> client_param) const {
    u2f::verify_registration_signature(app_param, client_param, key_handle, public_key, certificate,
                                       signature);
}

std::string RegistrationData::b64() const { return websafe_encode(raw_); }

RegistrationData RegistrationData::from_b64(std::string_view text) {
    return RegistrationData(websafe_decode(text));
}

std::string RegistrationData::to_string() const {
    return "RegistrationData(public_key: " + hexstr(public_key) +
           ", key_handle: " + hexstr(key_handle) + ", certificate: " + hexstr(certificate) +
           ", signature: " + hexstr(signature) + ")";
}

std::ostream& operator<<(std::ostream& os, const RegistrationData& r) {
    return os << r.to_string();
}

// ---- SignatureData ----------------------------------------------------------------------

SignatureData::SignatureData(std::span<const uint8_t> data) : raw_(data.begin(), data.end()) {
    if (data.size() < 5)
        throw std::invalid_argument(
            "Not enough data to read (need: 5, had: " + std::to_string(data.size()) + ").");
    ByteBuffer reader(data);
    user_presence = reader.unpack_u8();
    counter = reader.unpack_u32();
    signature = reader.read();
}

void SignatureData::verify(std::span<const uint8_t> app_param,
                           std::span<const uint8_t> client_param,
                           std::span<const uint8_t> public_key) const {
    // The signed message is app_param, then the first five raw bytes (presence and counter exactly
    // as received), then client_param. Using the raw bytes does not depend on how ByteBuffer
    // decoded the counter.
    Bytes message(app_param.begin(), app_param.end());
    message.insert(message.end(), raw_.begin(), raw_.begin() + 5);
    message.insert(message.end(), client_param.begin(), client_param.end());
    // public_key must be the 65-byte CTAP1 point, otherwise from_ctap1 throws. Verification uses
    // ES256 over the message built above.
    cose::ES256::from_ctap1(public_key)->verify(message, signature);
}

std::string SignatureData::b64() const { return websafe_encode(raw_); }

SignatureData SignatureData::from_b64(std::string_view text) {
    return SignatureData(websafe_decode(text));
}

std::string SignatureData::to_string() const {
    char head[80];
    std::snprintf(head, sizeof head, "SignatureData(user_presence: 0x%02x, counter: %u, ",
                  static_cast<unsigned>(user_presence), static_cast<unsigned>(counter));
    return head + std::string("signature: ") + hexstr(signature) + ")";
}

std::ostream& operator<<(std::ostream& os, const SignatureData& s) { return os << s.to_string(); }

// ---- Ctap1 ------------------------------------------------------------------------------

Bytes Ctap1::send_apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                       std::span<const uint8_t> data) {
    if (data.size() > std::numeric_limits<uint16_t>::max())
        throw std::invalid_argument("APDU data over 65535 bytes");
    // Builds an extended-length APDU: CLA INS P1 P2, a 0x00 byte, a two-byte big-endian Lc, the
    // data, then a two-byte Le of zero. For 64 bytes of data, Lc is 0x00 0x40.
    Bytes apdu{cla,
               ins,
               p1,
               p2,
               0x00,
               static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu.push_back(0x00);
    apdu.push_back(0x00);
    Bytes answer = device_.call(CTAPHID_MSG, apdu);
    if (answer.size() < 2) throw std::runtime_error("APDU answer without a status word");
    const uint16_t status = status_of(answer);
    // The status word is stripped before both return paths. On an error, the remaining answer
    // bytes travel inside the ApduError.
    answer.resize(answer.size() - 2);
    if (status != static_cast<uint16_t>(APDU::OK)) throw ApduError(status, std::move(answer));
    return answer;
}

std::string Ctap1::get_version() {
    const Bytes data = send_apdu(0, static_cast<uint8_t>(INS::VERSION));
    // The answer bytes are copied as they are into the string; no encoding check is made.
    return std::string(data.begin(), data.end());
}

RegistrationData Ctap1::register_(std::span<const uint8_t> client_param,
                                  std::span<const uint8_t> app_param) {
    require_param(client_param, "client_param");
    require_param(app_param, "app_param");
    // The request body is client_param followed by app_param, 64 bytes in all.
    Bytes data(client_param.begin(), client_param.end());
    data.insert(data.end(), app_param.begin(), app_param.end());
    return RegistrationData(send_apdu(0, static_cast<uint8_t>(INS::REGISTER), 0, 0, data));
}

SignatureData Ctap1::authenticate(std::span<const uint8_t> client_param,
                                  std::span<const uint8_t> app_param,
                                  std::span<const uint8_t> key_handle, bool check_only) {
    require_param(client_param, "client_param");
    require_param(app_param, "app_param");
    // The key handle's length must fit in the single length byte written below.
    if (key_handle.size() > MAX_KEY_HANDLE)
        throw std::invalid_argument("key_handle over 255 bytes: " +
                                    std::to_string(key_handle.size()));
    Bytes data(client_param.begin(), client_param.end());
    data.insert(data.end(), app_param.begin(), app_param.end());
    data.push_back(static_cast<uint8_t>(key_handle.size()));
    data.insert(data.end(), key_handle.begin(), key_handle.end());
    // P1 selects the mode: check-only or enforce-user-presence.
    const uint8_t p1 = check_only ? CHECK_ONLY : ENFORCE_USER_PRESENCE;
    return SignatureData(send_apdu(0, static_cast<uint8_t>(INS::AUTHENTICATE), p1, 0, data));
}

}  // namespace qzfido2::ctap1
