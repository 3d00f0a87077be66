// CtapError: CTAP status codes and their text forms.
#include "qzfido2/ctap.hpp"

#include <cstdio>

namespace qzfido2 {

namespace {

// The stringizing macro turns each listed enumerator into a case that returns its own spelled
// name. Any other value of the enum's type falls out of the switch and returns nullptr, which
// is_listed and name use to tell listed codes from unlisted ones.
const char* listed_name(CtapError::ERR code) {
    using E = CtapError::ERR;
    switch (code) {
        // clang-format off
#define QZ_ERR(n) case E::n: return #n;
    QZ_ERR(SUCCESS) QZ_ERR(INVALID_COMMAND) QZ_ERR(INVALID_PARAMETER) QZ_ERR(INVALID_LENGTH)
    QZ_ERR(INVALID_SEQ) QZ_ERR(TIMEOUT) QZ_ERR(CHANNEL_BUSY) QZ_ERR(LOCK_REQUIRED)
    QZ_ERR(INVALID_CHANNEL) QZ_ERR(CBOR_UNEXPECTED_TYPE) QZ_ERR(INVALID_CBOR)
    QZ_ERR(MISSING_PARAMETER) QZ_ERR(LIMIT_EXCEEDED) QZ_ERR(FP_DATABASE_FULL)
    QZ_ERR(LARGE_BLOB_STORAGE_FULL) QZ_ERR(CREDENTIAL_EXCLUDED) QZ_ERR(PROCESSING)
    QZ_ERR(INVALID_CREDENTIAL) QZ_ERR(USER_ACTION_PENDING) QZ_ERR(OPERATION_PENDING)
    QZ_ERR(NO_OPERATIONS) QZ_ERR(UNSUPPORTED_ALGORITHM) QZ_ERR(OPERATION_DENIED)
    QZ_ERR(KEY_STORE_FULL) QZ_ERR(UNSUPPORTED_OPTION) QZ_ERR(INVALID_OPTION)
    QZ_ERR(KEEPALIVE_CANCEL) QZ_ERR(NO_CREDENTIALS) QZ_ERR(USER_ACTION_TIMEOUT)
    QZ_ERR(NOT_ALLOWED) QZ_ERR(PIN_INVALID) QZ_ERR(PIN_BLOCKED) QZ_ERR(PIN_AUTH_INVALID)
    QZ_ERR(PIN_AUTH_BLOCKED) QZ_ERR(PIN_NOT_SET) QZ_ERR(PUAT_REQUIRED)
    QZ_ERR(PIN_POLICY_VIOLATION) QZ_ERR(PIN_TOKEN_EXPIRED) QZ_ERR(REQUEST_TOO_LARGE)
    QZ_ERR(ACTION_TIMEOUT) QZ_ERR(UP_REQUIRED) QZ_ERR(UV_BLOCKED) QZ_ERR(INTEGRITY_FAILURE)
    QZ_ERR(INVALID_SUBCOMMAND) QZ_ERR(UV_INVALID) QZ_ERR(UNAUTHORIZED_PERMISSION)
    QZ_ERR(OTHER) QZ_ERR(SPEC_LAST) QZ_ERR(EXTENSION_FIRST) QZ_ERR(EXTENSION_LAST)
    QZ_ERR(VENDOR_FIRST) QZ_ERR(VENDOR_LAST)
#undef QZ_ERR
        // clang-format on
    }
    return nullptr;
}

}  // namespace

// The message is built by code_text before code_ is stored. Listed codes show their name and
// others show "UNKNOWN".
CtapError::CtapError(ERR code)
    : std::runtime_error("CTAP error: " + code_text(code)), code_(code) {}

bool CtapError::is_listed(ERR code) noexcept { return listed_name(code) != nullptr; }

std::string CtapError::name(ERR code) {
    const char* n = listed_name(code);
    return n ? n : "UNKNOWN";
}

std::string CtapError::code_text(ERR code) {
    char hex[8];
    // Prints the code as "0x" plus at least two uppercase hex digits, so 5 becomes "0x05".
    // snprintf truncates the result to fit the 8-byte buffer.
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(code));
    return std::string(hex) + " - " + name(code);
}

std::string CtapError::code_repr(ERR code) {
    // Shows the value in decimal, so a listed code 5 prints as "<ERR.NAME: 5>" with NAME replaced
    // by its enumerator name.
    return "<ERR." + name(code) + ": " + std::to_string(static_cast<unsigned>(code)) + ">";
}

}  // namespace qzfido2
