// CTAP2 command layer (CTAP 2.1 §6): authenticator commands as CBOR requests over a
// CtapDevice and the canonical-form check of their answers. The response structures are in
// responses.cpp, their record notation in record_text.cpp.
#include "qzfido2/ctap2/base.hpp"

#include <cstdio>
#include <stdexcept>

#include "qzfido2/hid.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

// Being noreturn lets the command pickers below end with fail instead of a return statement.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// ---- the FIDO application selection sent before getInfo --------------------------------

const Bytes SELECT_FIDO = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                           0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
// MSG carries the application-select APDU and CBOR carries CTAP2 commands. Both are sent through
// CtapDevice::call.
constexpr uint8_t CTAPHID_MSG = 0x03;
constexpr uint8_t CTAPHID_CBOR = 0x10;

/// A checked answer body and its decoded value.
struct Answer {
    // body holds the answer without its status byte. It is kept next to the decoded value so that
    // get_info can pass the exact bytes on to Info.
    Bytes body;
    Value value;
};

CtapDevice& require_cbor_capability(CtapDevice& device) {
    // Only HID devices are tested for the CBOR capability; other CtapDevice types pass unchecked.
    // The constructor calls this before get_info, so a refused device never receives getInfo.
    if (auto* hid = dynamic_cast<hid::CtapHidDevice*>(&device))
        if (!hid::supported(hid::CAPABILITY::CBOR, hid->capabilities()))
            fail("Device does not support CTAP2.");
    return device;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

Value args(std::initializer_list<Value> params) {
    // Parameters are numbered from 1 by position. An undefined one is skipped but still uses up
    // its number, so args({a, undefined, c}) gives {1: a, 3: c}.
    cbor::Map out;
    int key = 1;
    for (const Value& p : params) {
        if (!p.is_undefined()) out.emplace_back(Value(key), p);
        ++key;
    }
    return Value(std::move(out));
}

std::string hexstr(std::span<const uint8_t> data) { return "h'" + to_hex(data) + "'"; }

// ---- Ctap2 ------------------------------------------------------------------------------

namespace {

/// Sends one command and checks status and canonical form; nullopt for a status-only answer.
std::optional<Answer> exchange(CtapDevice& device, bool strict, Ctap2::CMD cmd, const Value& data,
                               const Event* event, const KeepAliveCallback& on_keepalive) {
    // The request is the command byte followed by the CBOR of data. With undefined data, only the
    // single command byte is sent.
    Bytes request{static_cast<uint8_t>(cmd)};
    if (!data.is_undefined()) cbor::encode_to(data, request);
    Bytes answer = device.call(CTAPHID_CBOR, request, event, on_keepalive);
    if (answer.empty()) fail("Empty answer from authenticator");
    // A non-zero first byte becomes a CtapError with that status. A lone zero byte means success
    // with no data and returns nullopt.
    if (answer[0] != 0) throw CtapError(answer[0]);
    if (answer.size() == 1) return std::nullopt;
    Answer out{Bytes(answer.begin() + 1, answer.end()), {}};
    out.value = cbor::decode(out.body);
    // In strict mode the library's own encoding of the decoded value must reproduce the body byte
    // for byte; otherwise both hex forms are reported.
    if (strict) {
        Bytes expected = cbor::encode(out.value);
        if (expected != out.body)
            fail("Non-canonical CBOR from Authenticator.\nGot: " + to_hex(out.body) +
                 "\nExpected: " + to_hex(expected));
    }
    return out;
}

/// The credential management command: the final one when "credMgmt" is an option key,
/// else the preview one when "credentialMgmtPreview" is.
Ctap2::CMD credential_mgmt_command(const Info& info) {
    // The final command is preferred whenever both option keys are present. has_option tests for
    // the key only, not its value.
    if (info.has_option("credMgmt")) return Ctap2::CMD::CREDENTIAL_MGMT;
    if (info.has_option("credentialMgmtPreview")) return Ctap2::CMD::CREDENTIAL_MGMT_PRE;
    fail("Credential Management not supported by this Authenticator");
}

/// The bio enrollment command: the final one when "bioEnroll" is an option key, else the
/// preview one when "userVerificationMgmtPreview" is.
Ctap2::CMD bio_enrollment_command(const Info& info) {
    if (info.has_option("bioEnroll")) return Ctap2::CMD::BIO_ENROLLMENT;
    if (info.has_option("userVerificationMgmtPreview")) return Ctap2::CMD::BIO_ENROLLMENT_PRE;
    fail("Authenticator does not support Bio Enroll");
}

Answer require_data(std::optional<Answer> answer) {
    if (!answer) fail("Authenticator returned no data");
    return std::move(*answer);
}

}  // namespace

Ctap2::Ctap2(CtapDevice& device, bool strict_cbor)
    : device_(require_cbor_capability(device)), strict_cbor_(strict_cbor), info_(get_info()) {}

std::optional<Value> Ctap2::send_cbor(CMD cmd, const Value& data, const Event* event,
                                      const KeepAliveCallback& on_keepalive) {
    auto answer = exchange(device_, strict_cbor_, cmd, data, event, on_keepalive);
    if (!answer) return std::nullopt;
    return std::move(answer->value);
}

/// True for a HID device whose INIT capabilities set NMSG: it answers MSG with an error.
static bool refuses_msg(CtapDevice& device) {
    auto* hid = dynamic_cast<hid::CtapHidDevice*>(&device);
    return hid && hid::supported(hid::CAPABILITY::NMSG, hid->capabilities());
}

Info Ctap2::get_info() {
    // The select APDU's answer is not inspected. Devices that set NMSG skip it entirely, since
    // they would answer MSG with an error.
    if (!refuses_msg(device_)) device_.call(CTAPHID_MSG, SELECT_FIDO);
    // getInfo must return data; a status-only answer throws through require_data.
    Answer a = require_data(exchange(device_, strict_cbor_, CMD::GET_INFO, {}, nullptr, {}));
    return Info(std::move(a.body), std::move(a.value));
}

void Ctap2::reset(const Event* event, const KeepAliveCallback& on_keepalive) {
    send_cbor(CMD::RESET, {}, event, on_keepalive);
}

std::optional<Value> Ctap2::client_pin(int pin_uv_protocol, int sub_cmd, const Value& key_agreement,
                                       const Value& pin_uv_param, const Value& new_pin_enc,
                                       const Value& pin_hash_enc, const Value& permissions,
                                       const Value& permissions_rpid, const Event* event,
                                       const KeepAliveCallback& on_keepalive) {
    // Keys 7 and 8 are not used by this command.
    return send_cbor(CMD::CLIENT_PIN,
                     args({pin_uv_protocol,
                           sub_cmd,
                           key_agreement,
                           pin_uv_param,
                           new_pin_enc,
                           pin_hash_enc,
                           {},
                           {},
                           permissions,
                           permissions_rpid}),
                     event, on_keepalive);
}

std::optional<Value> Ctap2::credential_mgmt(int sub_cmd, const Value& sub_cmd_params,
                                            const Value& pin_uv_protocol,
                                            const Value& pin_uv_param) {
    // The command byte is chosen from the Info read at construction. Calls on an authenticator
    // advertising neither option throw before anything is sent.
    return send_cbor(credential_mgmt_command(info_),
                     args({sub_cmd, sub_cmd_params, pin_uv_protocol, pin_uv_param}));
}

std::optional<Value> Ctap2::bio_enrollment(const Value& modality, const Value& sub_cmd,
                                           const Value& sub_cmd_params,
                                           const Value& pin_uv_protocol, const Value& pin_uv_param,
                                           const Value& get_modality, const Event* event,
                                           const KeepAliveCallback& on_keepalive) {
    return send_cbor(
        bio_enrollment_command(info_),
        args({modality, sub_cmd, sub_cmd_params, pin_uv_protocol, pin_uv_param, get_modality}),
        event, on_keepalive);
}

AttestationObject Ctap2::make_credential(std::span<const uint8_t> client_data_hash, const Value& rp,
                                         const Value& user, const Value& key_params,
                                         const Value& exclude_list, const Value& extensions,
                                         const Value& options, const Value& pin_uv_param,
                                         const Value& pin_uv_protocol, const Event* event,
                                         const KeepAliveCallback& on_keepalive) {
    // client_data_hash becomes a byte string at key 1. Undefined values among the rest are left
    // out of the request.
    Value params = args({Value(client_data_hash), rp, user, key_params, exclude_list, extensions,
                         options, pin_uv_param, pin_uv_protocol});
    Answer a = require_data(
        exchange(device_, strict_cbor_, CMD::MAKE_CREDENTIAL, params, event, on_keepalive));
    return AttestationObject(std::move(a.value));
}

AssertionResponse Ctap2::get_assertion(std::string_view rp_id,
                                       std::span<const uint8_t> client_data_hash,
                                       const Value& allow_list, const Value& extensions,
                                       const Value& options, const Value& pin_uv_param,
                                       const Value& pin_uv_protocol, const Event* event,
                                       const KeepAliveCallback& on_keepalive) {
    // rp_id becomes a text string at key 1 and client_data_hash a byte string at key 2.
    Value params = args({Value(rp_id), Value(client_data_hash), allow_list, extensions, options,
                         pin_uv_param, pin_uv_protocol});
    Answer a = require_data(
        exchange(device_, strict_cbor_, CMD::GET_ASSERTION, params, event, on_keepalive));
    return AssertionResponse(std::move(a.value));
}

AssertionResponse Ctap2::get_next_assertion() {
    Answer a =
        require_data(exchange(device_, strict_cbor_, CMD::GET_NEXT_ASSERTION, {}, nullptr, {}));
    return AssertionResponse(std::move(a.value));
}

std::vector<AssertionResponse>
Ctap2::get_assertions(std::string_view rp_id, std::span<const uint8_t> client_data_hash,
                      const Value& allow_list, const Value& extensions, const Value& options,
                      const Value& pin_uv_param, const Value& pin_uv_protocol, const Event* event,
                      const KeepAliveCallback& on_keepalive) {
    std::vector<AssertionResponse> out;
    out.push_back(get_assertion(rp_id, client_data_hash, allow_list, extensions, options,
                                pin_uv_param, pin_uv_protocol, event, on_keepalive));
    // No reservation from the announced count: it comes from the authenticator.
    uint64_t count = out.front().number_of_credentials.value_or(1);
    // An absent count means one credential, and a count of 0 or 1 returns just the first response.
    // Each further response comes from a separate getNextAssertion call.
    for (uint64_t i = 1; i < count; ++i) out.push_back(get_next_assertion());
    return out;
}

void Ctap2::selection(const Event* event, const KeepAliveCallback& on_keepalive) {
    send_cbor(CMD::SELECTION, {}, event, on_keepalive);
}

std::optional<Value> Ctap2::large_blobs(uint64_t offset, const Value& get, const Value& set,
                                        const Value& length, const Value& pin_uv_param,
                                        const Value& pin_uv_protocol) {
    // By position, get is key 1, set key 2 and offset key 3. offset is always sent because a
    // uint64_t is never undefined.
    return send_cbor(CMD::LARGE_BLOBS,
                     args({get, set, offset, length, pin_uv_param, pin_uv_protocol}));
}

std::optional<Value> Ctap2::config(int sub_cmd, const Value& sub_cmd_params,
                                   const Value& pin_uv_protocol, const Value& pin_uv_param) {
    // Keys run from 1 for sub_cmd to 4 for pin_uv_param, and undefined values are omitted. No
    // event or keep-alive callback is passed.
    return send_cbor(CMD::CONFIG, args({sub_cmd, sub_cmd_params, pin_uv_protocol, pin_uv_param}));
}

}  // namespace qzfido2::ctap2
