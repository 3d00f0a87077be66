// authenticatorBioEnrollment (CTAP 2.1 §6.7, command 0x09; the FIDO_2_1_PRE prototype 0x40
// takes the same requests) with the simulated fingerprint sensor: sensor information,
// enrollment sample by sample, template enumeration, names and removal. The simulated user's
// fingers come from present_finger() (tests, the control FIFO) or, in automatic mode, a good
// matching sample whenever the sensor asks.
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>
#include <cctype>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

namespace {

// Sub-command numbers, read from request key 2. check_be_token also signs each one as the second
// byte of its message.
enum : std::int64_t {
    ENROLL_BEGIN = 1,
    ENROLL_CAPTURE_NEXT = 2,
    ENROLL_CANCEL = 3,
    ENUMERATE_ENROLLMENTS = 4,
    SET_NAME = 5,
    REMOVE_ENROLLMENT = 6,
    GET_SENSOR_INFO = 7,
};

// The only modality accepted. It is also the first byte of the message that check_be_token
// verifies.
constexpr std::int64_t MODALITY_FINGERPRINT = 1;

/// lastEnrollSampleStatus names (CTAP 2.1 §6.7.4), by value.
const char* const FEEDBACK_NAMES[] = {
    "fp_good",          "fp_too_high", "fp_too_low",       "fp_too_left",      "fp_too_right",
    "fp_too_fast",      "fp_too_slow", "fp_poor_quality",  "fp_too_skewed",    "fp_too_short",
    "fp_merge_failure", "fp_exists",   "fp_database_full", "no_user_activity", "no_up_transition",
};

}  // namespace

// Parsing ignores case. "good" and "match" give feedback 0 with a match, and "nomatch" gives
// feedback 0 without one. A status name may drop its "fp_" prefix, so "Too_Fast" gives feedback 5.
// Names without that prefix, such as "no_user_activity", must be written in full.
std::optional<Ctap2Authenticator::FingerSample>
Ctap2Authenticator::FingerSample::parse(const std::string& word) {
    std::string w;
    for (char c : word) w += char(std::tolower(static_cast<unsigned char>(c)));
    if (w == "good" || w == "match") return FingerSample{};
    if (w == "nomatch") return FingerSample{0, false};
    const std::size_t n = std::size(FEEDBACK_NAMES);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = FEEDBACK_NAMES[i];
        if (w == name || (name.rfind("fp_", 0) == 0 && w == name.substr(3)))
            return FingerSample{std::uint8_t(i), true};
    }
    // Only hex digits and 'x' reach stoul, so signs and spaces are rejected. Base 0 reads "0x0d"
    // as 13 and "010" as octal 8.
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x';
        })) {
        try {
            std::size_t used = 0;
            const unsigned long v = std::stoul(w, &used, 0);
            // The whole word must be consumed and the value must index FEEDBACK_NAMES. "08" stops
            // after the octal "0" (used 1 of 2) and is rejected. "15" is out of range, since there
            // are 15 names.
            if (used == w.size() && v < n) return FingerSample{std::uint8_t(v), true};
        } catch (const std::exception&) {}
    }
    return std::nullopt;
}

// The caller holds lk. A queued sample is taken first, then an automatic good sample. Otherwise
// the request lock is released while the keepalive shows UPNEEDED. The result is nullopt on
// time-out and KEEPALIVE_CANCEL on cancellation. lk is locked again on return, so callers must
// re-check any state they read before the wait.
std::optional<Ctap2Authenticator::FingerSample>
Impl::wait_finger(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, int timeout_ms) {
    auto take = [&]() -> std::optional<FingerSample> {
        if (!fingers.empty()) {
            FingerSample s = fingers.front();
            fingers.pop_front();
            return s;
        }
        if (auto_finger) return FingerSample{};
        return std::nullopt;
    };
    {
        // fingers and auto_finger are guarded by touch_mu. This first try keeps lk held, so
        // automatic mode never gives up the request lock.
        std::lock_guard tl(touch_mu);
        if (auto s = take()) return s;
    }
    ctx.set_status(ctaphid::STATUS_UPNEEDED);
    lk.unlock();
    std::optional<FingerSample> got;
    bool cancelled = false;
    {
        std::unique_lock tl(touch_mu);
        finger_waiting = true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!got && !cancelled && Clock::now() < deadline) {
            // The wait wakes at least every 10 ms to poll ctx.cancelled(), which does not signal
            // touch_cv.
            touch_cv.wait_until(tl,
                                std::min(deadline, Clock::now() + std::chrono::milliseconds(10)),
                                [&] { return !fingers.empty() || auto_finger.load(); });
            got = take();
            cancelled = ctx.cancelled();
        }
        finger_waiting = false;
    }
    ctx.set_status(ctaphid::STATUS_PROCESSING);
    lk.lock();
    // A sample that arrives in the same round as a cancel still wins.
    if (!got && cancelled) fail(KEEPALIVE_CANCEL);
    return got;
}

// The signed message is the modality byte, the sub-command byte, then the CBOR of subCommandParams
// if present. For example, enumerateEnrollments without parameters signs {0x01, 0x04}. The token
// must verify, be unexpired and hold the be permission; no RP ID is compared.
void Impl::check_be_token(const cbor::Value& params, std::int64_t sub,
                          const cbor::Value* sub_params) {
    const auto* auth = param(params, 5);
    if (!auth) fail(PUAT_REQUIRED);
    const auto p = require_protocol(params, 4);
    Bytes message{std::uint8_t(MODALITY_FINGERPRINT), std::uint8_t(sub)};
    if (sub_params) cbor::encode_to(*sub_params, message);
    if (!p.verify(token, message, as_bytes(*auth))) fail(PIN_AUTH_INVALID);
    if (Clock::now() >= token_expiry) fail(PIN_AUTH_INVALID);
    if (!(token_permissions & PERM_BE)) fail(PIN_AUTH_INVALID);
}

// IDs are the low 16 bits of the persisted counter, big-endian. For example, counter 258 gives
// {0x01, 0x02}. The value 0 is skipped, and so is any ID an enrolled template already has. dirty
// is set on each step because the counter advances even for skipped values.
Bytes Impl::new_template_id() {
    for (;;) {
        const std::uint16_t n = std::uint16_t(state.next_template_id++);
        const Bytes id{std::uint8_t(n >> 8), std::uint8_t(n)};
        dirty = true;
        if (n == 0) continue;
        if (std::none_of(state.templates.begin(), state.templates.end(),
                         [&](auto& t) { return t.id == id; }))
            return id;
    }
}

// Only feedback 0 counts down. With samples_required 4, the samples good, too_fast, good, good,
// good report remaining 3, 3, 2, 1, 0. At 0 the template is stored without a name and the
// enrollment ends. Only the first answer carries templateId (key 4).
Bytes Impl::enrollment_sample(const FingerSample& s, bool first) {
    if (s.feedback == 0 && enrollment->remaining > 0) --enrollment->remaining;
    cbor::Map m;
    if (first) m.emplace_back(4, enrollment->id);
    m.emplace_back(5, s.feedback);
    m.emplace_back(6, enrollment->remaining);
    if (enrollment->remaining == 0) {
        state.templates.push_back({enrollment->id, ""});
        enrollment.reset();
        dirty = true;
    }
    return answer(cbor::Value(std::move(m)));
}

Bytes Impl::bio_enrollment(std::unique_lock<std::mutex>& lk, HandlerContext& ctx,
                           const cbor::Value& params) {
    if (!config.fingerprint_sensor) fail(INVALID_COMMAND);
    // getModality is answered before the modality and sub-command are read, so such a request
    // needs neither.
    if (const auto* get_modality = param(params, 6)) {
        if (!get_modality->is_bool()) fail(CBOR_UNEXPECTED_TYPE);
        if (get_modality->as_bool()) {
            cbor::Map m;
            m.emplace_back(1, MODALITY_FINGERPRINT);
            return answer(cbor::Value(std::move(m)));
        }
    }
    const auto sub = as_int(required(params, 2));
    if (as_int(required(params, 1)) != MODALITY_FINGERPRINT) fail(INVALID_PARAMETER);
    const auto* sub_params = param(params, 3);
    // This is a type check only: a subCommandParams that is not a map fails here.
    if (sub_params) as_map(*sub_params);
    auto template_id = [&]() -> Bytes {
        if (!sub_params) fail(MISSING_PARAMETER);
        return as_bytes(required(*sub_params, 1));
    };
    // Key 3 of subCommandParams sets the time-out. Absent or 0 gives capture_timeout_ms, and
    // larger values are capped at it. With the default 30000 ms, 5000 stays 5000 and 60000 becomes
    // 30000.
    auto timeout = [&] {
        const auto* t = sub_params ? param(*sub_params, 3) : nullptr;
        const auto ms = t ? as_int(*t) : 0;
        if (ms < 0) fail(INVALID_PARAMETER);
        return ms > 0 ? int(std::min<std::int64_t>(ms, config.capture_timeout_ms))
                      : config.capture_timeout_ms;
    };
    auto find = [&](const Bytes& id) {
        auto it = std::find_if(state.templates.begin(), state.templates.end(),
                               [&](auto& t) { return t.id == id; });
        if (it == state.templates.end()) fail(INVALID_PARAMETER);
        return it;
    };
    switch (sub) {
    case GET_SENSOR_INFO: {
        cbor::Map m;
        m.emplace_back(2, config.fingerprint_kind);
        m.emplace_back(3, config.samples_required);
        m.emplace_back(8, config.max_template_name);
        return answer(cbor::Value(std::move(m)));
    }
    // Cancelling needs no token and succeeds even when no enrollment is running.
    case ENROLL_CANCEL: enrollment.reset(); return {OK};
    case ENROLL_BEGIN: {
        check_be_token(params, sub, sub_params);
        const int wait_ms = timeout();
        // The token and time-out are checked before the full-database check. The template ID is
        // taken before the wait, so a time-out still consumes a counter value.
        if (state.templates.size() >= config.max_templates) fail(FP_DATABASE_FULL);
        // A new begin discards any unfinished enrollment.
        enrollment.reset();
        const Bytes id = new_template_id();
        const auto s = wait_finger(lk, ctx, wait_ms);
        if (!s) fail(USER_ACTION_TIMEOUT);
        // The enrollment is created only after the wait returns.
        enrollment = Enrollment{id, config.samples_required};
        return enrollment_sample(*s, true);
    }
    case ENROLL_CAPTURE_NEXT: {
        check_be_token(params, sub, sub_params);
        const Bytes id = template_id();
        const int wait_ms = timeout();
        // Only the enrollment in progress may be continued, and only under its own templateId.
        if (!enrollment || enrollment->id != id) fail(INVALID_PARAMETER);
        const auto s = wait_finger(lk, ctx, wait_ms);
        if (!s) fail(USER_ACTION_TIMEOUT);
        // The wait released the lock: the enrollment may have been cancelled meanwhile.
        if (!enrollment || enrollment->id != id) fail(KEEPALIVE_CANCEL);
        return enrollment_sample(*s, false);
    }
    case ENUMERATE_ENROLLMENTS: {
        check_be_token(params, sub, sub_params);
        // An empty store answers INVALID_OPTION rather than an empty list.
        if (state.templates.empty()) fail(INVALID_OPTION);
        cbor::Array list;
        for (const auto& t : state.templates) {
            cbor::Map e;
            e.emplace_back(1, t.id);
            if (!t.name.empty()) e.emplace_back(2, t.name);
            list.push_back(cbor::Value(std::move(e)));
        }
        cbor::Map m;
        m.emplace_back(7, std::move(list));
        return answer(cbor::Value(std::move(m)));
    }
    case SET_NAME: {
        check_be_token(params, sub, sub_params);
        const Bytes id = template_id();
        const std::string name = as_text(required(*sub_params, 2));
        // The name's length is counted in bytes, not code points.
        if (name.size() > config.max_template_name) fail(INVALID_PARAMETER);
        find(id)->name = name;
        dirty = true;
        return {OK};
    }
    case REMOVE_ENROLLMENT: {
        check_be_token(params, sub, sub_params);
        // find fails with INVALID_PARAMETER for an unknown ID. Removal leaves an enrollment in
        // progress untouched.
        state.templates.erase(find(template_id()));
        dirty = true;
        return {OK};
    }
    default: fail(INVALID_SUBCOMMAND);
    }
}

}  // namespace qz::sim
