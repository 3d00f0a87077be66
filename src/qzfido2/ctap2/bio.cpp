// authenticatorBioEnrollment for fingerprint sensors (CTAP 2.1 §6.7).
#include "qzfido2/ctap2/bio.hpp"

#include <cstdio>
#include <string>

namespace qzfido2::ctap2 {

using cbor::Value;

namespace {

// Every validation failure in this file goes through here, so callers get a std::runtime_error
// carrying the message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Indexed by the numeric FEEDBACK value, so the order must match the enumeration: FP_GOOD is 0 and
// NO_UP_TRANSITION is 14. The table's size of 15 is also the bound that to_feedback checks.
constexpr const char* FEEDBACK_NAMES[] = {
    "FP_GOOD",          "FP_TOO_HIGH", "FP_TOO_LOW",       "FP_TOO_LEFT",      "FP_TOO_RIGHT",
    "FP_TOO_FAST",      "FP_TOO_SLOW", "FP_POOR_QUALITY",  "FP_TOO_SKEWED",    "FP_TOO_SHORT",
    "FP_MERGE_FAILURE", "FP_EXISTS",   "FP_DATABASE_FULL", "NO_USER_ACTIVITY", "NO_UP_TRANSITION",
};

// These wrap integers as CBOR Values so that result and parameter keys can be looked up with find
// and compared by value.
Value num(uint64_t n) { return Value(n); }
Value rkey(BioEnrollment::RESULT k) { return Value(static_cast<int>(k)); }
Value pkey(FPBioEnrollment::PARAM k) { return Value(static_cast<int>(k)); }

// Fails when the key is missing, holds a non-integer, or holds a negative integer; otherwise
// returns the magnitude. `what` only names the field in the error message.
uint64_t read_uint(const Value& answer, BioEnrollment::RESULT key, const char* what) {
    const Value* v = answer.find(rkey(key));
    if (!v) fail(std::string("Bio enrollment answer lacks ") + what);
    if (!v->is_int() || v->as_integer().negative)
        fail(std::string(what) + " must be an unsigned integer");
    return v->as_integer().arg;
}

}  // namespace

// ---- BioEnrollment ---------------------------------------------------------------------

bool BioEnrollment::is_supported(const Info& info) {
    // Support means either the bioEnroll option, or a FIDO_2_1_PRE version together with the
    // userVerificationMgmtPreview option.
    if (info.has_option("bioEnroll")) return true;
    return info.has_version("FIDO_2_1_PRE") && info.option("userVerificationMgmtPreview");
}

uint64_t BioEnrollment::get_modality() {
    // Only the last argument is set, which makes this a getModality request: no modality,
    // sub-command, parameters or PIN/UV authentication are sent.
    std::optional<Value> answer = ctap_.bio_enrollment({}, {}, {}, {}, {}, Value(true));
    if (!answer || !answer->is_map()) fail("Bio enrollment answer must be a CBOR map");
    return read_uint(*answer, RESULT::MODALITY, "modality");
}

// ---- FEEDBACK ---------------------------------------------------------------------------

std::string FPBioEnrollment::feedback_name(FEEDBACK f) {
    // Does no bounds check, so f must be a real enumerator. Values decoded from an answer pass
    // through to_feedback first, which keeps them in range.
    return FEEDBACK_NAMES[static_cast<size_t>(f)];
}

std::string FPBioEnrollment::feedback_text(FEEDBACK f) {
    // Eight bytes hold "0x", two hex digits and the NUL. For example, FP_TOO_FAST (5) yields "0x05
    // - FP_TOO_FAST".
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(f));
    return std::string(buf) + " - " + feedback_name(f);
}

std::string FPBioEnrollment::feedback_repr(FEEDBACK f) {
    // For example, FP_EXISTS (11) yields "<FEEDBACK.FP_EXISTS: 11>".
    return "<FEEDBACK." + feedback_name(f) + ": " + std::to_string(static_cast<unsigned>(f)) + ">";
}

FPBioEnrollment::FEEDBACK FPBioEnrollment::to_feedback(uint64_t value) {
    // Accepts 0 through 14; 15 or anything higher throws, so the cast below always names a listed
    // feedback.
    if (value >= std::size(FEEDBACK_NAMES))
        fail(std::to_string(value) + " is not a valid FEEDBACK");
    return static_cast<FEEDBACK>(value);
}

// Keeps the numeric code so that callers can tell the failure kinds apart. The message is built
// from feedback_text.
CaptureError::CaptureError(FPBioEnrollment::FEEDBACK c)
    : std::runtime_error("Fingerprint capture error: " + FPBioEnrollment::feedback_text(c)),
      code(c) {}

// ---- FPBioEnrollment ------------------------------------------------------------------

FPBioEnrollment::FPBioEnrollment(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
                                 std::span<const uint8_t> pin_uv_token)
    : BioEnrollment(ctap, MODALITY::FINGERPRINT), protocol_(std::move(pin_uv_protocol)),
      token_(pin_uv_token) {
    // Support is checked before any request is sent. The modality query then confirms fingerprint,
    // so a constructed object has always seen a fingerprint modality.
    if (!is_supported(ctap.info())) fail("Authenticator does not support BioEnroll");
    const uint64_t modality = get_modality();
    if (modality != static_cast<uint64_t>(MODALITY::FINGERPRINT))
        fail("Unsupported biometric modality: " + std::to_string(modality));
}

FPBioEnrollment::~FPBioEnrollment() = default;

// Builds the request shared by every sub-command. Parameters are filtered first, and the same
// filtered map is both signed and sent.
std::optional<Value> FPBioEnrollment::call(CMD sub_cmd, std::optional<cbor::Map> params, bool auth,
                                           const Event* event,
                                           const KeepAliveCallback& on_keepalive) {
    Value param_map;
    if (params) {
        cbor::Map kept;
        for (auto& [k, v] : *params)
            if (!v.is_undefined()) kept.emplace_back(std::move(k), std::move(v));
        param_map = Value(std::move(kept));
    }
    Value protocol, pin_uv_param;
    if (auth) {
        // An authenticated sub-command without a protocol or token fails here, before anything
        // reaches the authenticator.
        if (!protocol_ || token_.empty())
            fail("Bio enrollment sub-command needs a PIN/UV auth token");
        // The signed message is the modality byte, then the sub-command byte, then the CBOR
        // encoding of the parameters when there are any.
        Bytes message{static_cast<uint8_t>(modality_), static_cast<uint8_t>(sub_cmd)};
        if (params) cbor::encode_to(param_map, message);
        protocol = Value(protocol_->version());
        pin_uv_param = Value(protocol_->authenticate(token_, message));
    }
    // The getModality slot stays empty here, because every sub-command request carries its
    // modality explicitly.
    return ctap_.bio_enrollment(num(modality_), static_cast<int>(sub_cmd), param_map, protocol,
                                pin_uv_param, {}, event, on_keepalive);
}

Value FPBioEnrollment::call_map(CMD sub_cmd, std::optional<cbor::Map> params, bool auth,
                                const Event* event, const KeepAliveCallback& on_keepalive) {
    std::optional<Value> answer = call(sub_cmd, std::move(params), auth, event, on_keepalive);
    // A missing answer and a non-map answer are treated alike, so every caller of call_map can
    // look up keys without further checks.
    if (!answer || !answer->is_map()) fail("Bio enrollment answer must be a CBOR map");
    return std::move(*answer);
}

Value FPBioEnrollment::get_fingerprint_sensor_info() {
    // Sensor info is read without PIN/UV authentication.
    return call_map(CMD::GET_SENSOR_INFO, {}, false);
}

FPBioEnrollment::Begin FPBioEnrollment::enroll_begin(std::optional<uint64_t> timeout_ms,
                                                     const Event* event,
                                                     const KeepAliveCallback& on_keepalive) {
    Value answer =
        call_map(CMD::ENROLL_BEGIN, cbor::Map{{pkey(PARAM::TIMEOUT_MS), opt(timeout_ms)}}, true,
                 event, on_keepalive);
    // The template ID must be a byte string. The status also passes through to_feedback, so an
    // unknown status code throws instead of producing a bad enumerator.
    const Value* id = answer.find(rkey(RESULT::TEMPLATE_ID));
    if (!id || !id->is_bytes()) fail("Bio enrollment answer lacks a template ID");
    return {id->as_bytes(),
            to_feedback(read_uint(answer, RESULT::LAST_SAMPLE_STATUS, "sample status")),
            read_uint(answer, RESULT::REMAINING_SAMPLES, "remaining samples")};
}

FPBioEnrollment::Sample
FPBioEnrollment::enroll_capture_next(std::span<const uint8_t> template_id,
                                     std::optional<uint64_t> timeout_ms, const Event* event,
                                     const KeepAliveCallback& on_keepalive) {
    // Each later sample names the template created by enroll_begin, along with the optional
    // timeout.
    Value answer = call_map(CMD::ENROLL_CAPTURE_NEXT,
                            cbor::Map{{pkey(PARAM::TEMPLATE_ID), Value(template_id)},
                                      {pkey(PARAM::TIMEOUT_MS), opt(timeout_ms)}},
                            true, event, on_keepalive);
    return {to_feedback(read_uint(answer, RESULT::LAST_SAMPLE_STATUS, "sample status")),
            read_uint(answer, RESULT::REMAINING_SAMPLES, "remaining samples")};
}

// Sent without authentication, and any answer is discarded.
void FPBioEnrollment::enroll_cancel() { call(CMD::ENROLL_CANCEL, {}, false); }

FPEnrollmentContext FPBioEnrollment::enroll(std::optional<uint64_t> timeout_ms) {
    // The context holds a reference to this object, so this object must outlive it.
    return FPEnrollmentContext(*this, timeout_ms);
}

FPBioEnrollment::Templates FPBioEnrollment::enumerate_enrollments() {
    Value answer;
    try {
        answer = call_map(CMD::ENUMERATE_ENROLLMENTS);
    } catch (const CtapError& e) {
        // An INVALID_OPTION error is read as "nothing enrolled" and gives an empty list; any other
        // CTAP error is rethrown.
        if (e.code() == CtapError::ERR::INVALID_OPTION) return {};
        throw;
    }
    const Value* infos = answer.find(rkey(RESULT::TEMPLATE_INFOS));
    if (!infos || !infos->is_array()) fail("Bio enrollment answer lacks the template list");
    Templates out;
    for (const Value& entry : infos->as_array()) {
        // Every entry needs a byte-string ID. A name is optional, but when present it must be
        // text, and a missing name is listed as an empty string.
        const Value* id = entry.find(Value(static_cast<int>(TEMPLATE_INFO::ID)));
        const Value* name = entry.find(Value(static_cast<int>(TEMPLATE_INFO::NAME)));
        if (!id || !id->is_bytes()) fail("Template entry lacks its ID");
        if (name && !name->is_text()) fail("Template name must be a text string");
        // The friendly name is optional (CTAP 2.1 §6.7.4): a template without one is listed.
        out.emplace_back(id->as_bytes(), name ? name->as_text() : std::string());
    }
    return out;
}

void FPBioEnrollment::set_name(std::span<const uint8_t> template_id, const std::string& name) {
    // Any answer is discarded; errors surface only as exceptions from call.
    call(CMD::SET_NAME, cbor::Map{{pkey(PARAM::TEMPLATE_ID), Value(template_id)},
                                  {pkey(PARAM::TEMPLATE_NAME), Value(name)}});
}

void FPBioEnrollment::remove_enrollment(std::span<const uint8_t> template_id) {
    // Removes one template by ID; any answer is discarded.
    call(CMD::REMOVE_ENROLLMENT, cbor::Map{{pkey(PARAM::TEMPLATE_ID), Value(template_id)}});
}

// ---- FPEnrollmentContext ---------------------------------------------------------------

std::optional<Bytes> FPEnrollmentContext::capture(const Event* event,
                                                  const KeepAliveCallback& on_keepalive) {
    // The first capture begins the enrollment and stores the template ID; every later capture adds
    // a sample to that template.
    FPBioEnrollment::FEEDBACK status;
    if (!template_id_) {
        FPBioEnrollment::Begin b = bio_.enroll_begin(timeout_, event, on_keepalive);
        template_id_ = std::move(b.template_id);
        remaining_ = b.remaining;
        status = b.status;
    } else {
        FPBioEnrollment::Sample s =
            bio_.enroll_capture_next(*template_id_, timeout_, event, on_keepalive);
        remaining_ = s.remaining;
        status = s.status;
    }
    // The template ID and remaining count are already updated when this throws. A later capture
    // therefore continues the same template instead of starting over.
    if (status != FPBioEnrollment::FEEDBACK::FP_GOOD) throw CaptureError(status);
    // The caller keeps calling until a value comes back. A value arrives when the authenticator
    // reports zero remaining samples.
    if (remaining_ == 0u) return template_id_;
    return std::nullopt;
}

// Clears the template ID so that the next capture begins a new enrollment. If enroll_cancel
// throws, the ID is kept.
void FPEnrollmentContext::cancel() {
    bio_.enroll_cancel();
    template_id_.reset();
}

}  // namespace qzfido2::ctap2
