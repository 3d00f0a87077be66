// CTAP2.1 authenticator of the simulated key (CTAP 2.1 §6): its public face, the command
// dispatch, power-up and the simulated user's touch. The commands live in one file per
// family (see ctap2_impl.hpp).
#include "sim/fido/ctap2_impl.hpp"

#include <algorithm>
#include <span>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

// A wrapping key that is not exactly 32 bytes (e.g. in a fresh State) is replaced, and dirty stays
// set until the first handle or power_cycle call, which then fires on_change so the new key gets
// saved.
Impl::Impl(const Config& c, State s)
    : config(c), state(std::move(s)), auto_touch(c.auto_touch), auto_finger(c.auto_finger) {
    if (state.wrapping_key.size() != 32) {
        state.wrapping_key = random_bytes(32);
        dirty = true;
    }
    // A state file from before the sensor (or from a model with more attempts) holds more.
    state.uv_retries = std::min(state.uv_retries, config.uv_retries);
    // Run here so the key agreement key and the PIN token exist before the first command.
    power_cycle();
}

// Drops everything that lives only for one power-up: a new key agreement key, a new 32-byte token
// with no permissions or RP, and any pending assertion, enumeration, enrollment or large-blob
// write. The persistent PIN retry count is kept.
void Impl::power_cycle() {
    key_agreement = p256_generate();
    token = random_bytes(32);
    token_permissions = 0;
    token_rp_id.reset();
    power_up = Clock::now();
    next.reset();
    enumeration.reset();
    enrollment.reset();
    pending_blob.reset();
    // Only the consecutive-failure count restarts; dirty is set only when it actually changes, so
    // a clean power cycle triggers no save.
    if (state.pin_consecutive_failures) {
        state.pin_consecutive_failures = 0;
        dirty = true;
    }
}

// Returns at once under auto_touch; otherwise it reports UPNEEDED and waits for a touch without
// holding mu, so calls that lock mu, such as state(), are not blocked for the whole wait.
void Impl::require_touch(std::unique_lock<std::mutex>& lk, HandlerContext& ctx) {
    if (auto_touch) return;
    ctx.set_status(ctaphid::STATUS_UPNEEDED);
    lk.unlock();
    bool touched = false;
    bool cancelled = false;
    {
        std::unique_lock tl(touch_mu);
        touch_waiting = true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(config.touch_timeout_ms);
        // Wakes at least every 10 ms because a cancel does not signal touch_cv; e.g. a 30000 ms
        // timeout gives at most about 3000 wake-ups.
        while (!touched && !cancelled && Clock::now() < deadline) {
            touch_cv.wait_until(tl,
                                std::min(deadline, Clock::now() + std::chrono::milliseconds(10)),
                                [&] { return touch_pending || auto_touch.load(); });
            touched = touch_pending || auto_touch;
            cancelled = ctx.cancelled();
        }
        // Consumes the touch so it cannot satisfy a later request, and clears waiting for
        // waiting_for_touch().
        touch_pending = false;
        touch_waiting = false;
    }
    ctx.set_status(ctaphid::STATUS_PROCESSING);
    // mu is taken back before fail throws, so the caller's unique_lock is held again when it
    // unwinds.
    lk.lock();
    // A touch wins over a cancel that came in the same round; only an untouched cancel reports
    // KEEPALIVE_CANCEL.
    if (cancelled && !touched) fail(KEEPALIVE_CANCEL);
    if (!touched) fail(USER_ACTION_TIMEOUT);
}

// The request is one command byte followed by an optional CBOR map.
Bytes Impl::dispatch(std::unique_lock<std::mutex>& lk, HandlerContext& ctx, const Bytes& request) {
    if (request.empty()) fail(INVALID_LENGTH);
    if (request.size() > config.max_msg_size) fail(REQUEST_TOO_LARGE);
    const std::uint8_t cmd = request[0];
    // A pending assertion list or credential enumeration survives only until the next unrelated
    // command, so getNextAssertion must come directly after getAssertion.
    if (cmd != CMD_GET_NEXT_ASSERTION) next.reset();
    if (cmd != CMD_CREDENTIAL_MANAGEMENT && cmd != CMD_CREDENTIAL_MANAGEMENT_PRE)
        enumeration.reset();
    // A request with only the command byte gets an empty map, so parameterless commands such as
    // getInfo still pass a map.
    cbor::Value params{cbor::Map{}};
    if (request.size() > 1) {
        try {
            params = cbor::decode(std::span(request).subspan(1));
        } catch (const cbor::CborError&) { fail(INVALID_CBOR); }
        if (!params.is_map()) fail(CBOR_UNEXPECTED_TYPE);
    }
    switch (cmd) {
    case CMD_GET_INFO: return get_info();
    case CMD_CLIENT_PIN: return client_pin(lk, ctx, params);
    case CMD_MAKE_CREDENTIAL: return make_credential(lk, ctx, params);
    case CMD_GET_ASSERTION: return get_assertion(lk, ctx, params);
    case CMD_GET_NEXT_ASSERTION: return get_next_assertion();
    case CMD_RESET: return reset(lk, ctx);
    case CMD_SELECTION: return selection(lk, ctx);
    case CMD_CREDENTIAL_MANAGEMENT:
        // The credMgmt option must be listed and true.
        if (!(config.options.count("credMgmt") && config.options.at("credMgmt")))
            fail(INVALID_COMMAND);
        return credential_management(params);
    case CMD_CREDENTIAL_MANAGEMENT_PRE:
        if (!prototype_commands()) fail(INVALID_COMMAND);
        return credential_management(params);
    case CMD_BIO_ENROLLMENT:
        // The final bio enrollment command number needs "FIDO_2_1" in versions; the prototype
        // number needs "FIDO_2_1_PRE".
        if (std::find(config.versions.begin(), config.versions.end(), "FIDO_2_1") ==
            config.versions.end())
            fail(INVALID_COMMAND);
        return bio_enrollment(lk, ctx, params);
    case CMD_BIO_ENROLLMENT_PRE:
        if (!prototype_commands()) fail(INVALID_COMMAND);
        return bio_enrollment(lk, ctx, params);
    case CMD_LARGE_BLOBS:
        if (!large_blobs_supported()) fail(INVALID_COMMAND);
        return large_blobs(params);
    case CMD_CONFIG:
        if (!config.authenticator_config) fail(INVALID_COMMAND);
        return authenticator_config(params);
    default: fail(INVALID_COMMAND);
    }
}

namespace {
/// Context for requests that do not come through CTAPHID: never cancelled.
class NoTransaction : public HandlerContext {
public:
    void set_status(std::uint8_t) override {}
    bool cancelled() const override { return false; }
    bool wait_cancelled(std::chrono::milliseconds) override { return false; }
};
}  // namespace

// The Impl takes the stored state as is.
Ctap2Authenticator::Ctap2Authenticator(Config config, State state)
    : config_(std::move(config)), impl_(std::make_unique<Impl>(config_, std::move(state))) {}

// A fresh state starts with the full PIN and UV retry counts from the profile; Impl then creates
// its wrapping key.
Ctap2Authenticator::Ctap2Authenticator(Config config)
    : Ctap2Authenticator(config, [&] {
          State s;
          s.pin_retries = config.pin_retries;
          s.uv_retries = config.uv_retries;
          return s;
      }()) {}

Ctap2Authenticator::~Ctap2Authenticator() = default;

// Every exception becomes a one-byte CTAP status: a CtapStatus gives its own code, a stray CBOR
// error maps to CBOR_UNEXPECTED_TYPE, anything else to ERR_OTHER.
Bytes Ctap2Authenticator::handle(const Bytes& request, HandlerContext& ctx) {
    Bytes out;
    std::function<void()> notify;
    {
        std::unique_lock lk(impl_->mu);
        try {
            out = impl_->dispatch(lk, ctx, request);
        } catch (const CtapStatus& s) { out = {s.code}; } catch (const cbor::CborError&) {
            out = {CBOR_UNEXPECTED_TYPE};
        } catch (const std::exception&) { out = {ERR_OTHER}; }
        // The callback is copied under mu but called after mu is released, so it may call state()
        // or state_json() without deadlocking.
        if (impl_->dirty) {
            impl_->dirty = false;
            notify = impl_->on_change;
        }
    }
    if (notify) notify();
    return out;
}

// For callers without CTAPHID: status updates are dropped and nothing cancels a touch wait.
Bytes Ctap2Authenticator::handle(const Bytes& request) {
    NoTransaction ctx;
    return handle(request, ctx);
}

void Ctap2Authenticator::attach(CtaphidFunction& fn) {
    // Captures this, so the authenticator must outlive fn's use of the handler.
    fn.set_cbor_handler([this](const Bytes& req, HandlerContext& ctx) { return handle(req, ctx); });
}

void Ctap2Authenticator::power_cycle() {
    std::function<void()> notify;
    {
        std::lock_guard lk(impl_->mu);
        impl_->power_cycle();
        if (impl_->dirty) {
            impl_->dirty = false;
            notify = impl_->on_change;
        }
    }
    if (notify) notify();
}

// Returns a copy taken under mu, consistent even while a command runs on another thread.
Ctap2Authenticator::State Ctap2Authenticator::state() const {
    std::lock_guard lk(impl_->mu);
    return impl_->state;
}

nlohmann::json Ctap2Authenticator::state_json() const { return state().to_json(); }

void Ctap2Authenticator::set_on_change(std::function<void()> callback) {
    std::lock_guard lk(impl_->mu);
    impl_->on_change = std::move(callback);
}

// If no request is waiting, touch_pending stays set and the next request that needs a touch takes
// it at once.
void Ctap2Authenticator::touch() {
    {
        std::lock_guard tl(impl_->touch_mu);
        impl_->touch_pending = true;
    }
    impl_->touch_cv.notify_all();
}

bool Ctap2Authenticator::waiting_for_touch() const {
    std::lock_guard tl(impl_->touch_mu);
    return impl_->touch_waiting;
}

// auto_touch is set without touch_mu; the notify wakes a waiting require_touch, which then sees
// the flag and counts it as a touch.
void Ctap2Authenticator::set_auto_touch(bool on) {
    impl_->auto_touch = on;
    impl_->touch_cv.notify_all();
}

// Samples are queued under touch_mu and waiters are woken.
void Ctap2Authenticator::present_finger(FingerSample sample) {
    {
        std::lock_guard tl(impl_->touch_mu);
        impl_->fingers.push_back(sample);
    }
    impl_->touch_cv.notify_all();
}

void Ctap2Authenticator::set_auto_finger(bool on) {
    impl_->auto_finger = on;
    impl_->touch_cv.notify_all();
}

bool Ctap2Authenticator::waiting_for_finger() const {
    std::lock_guard tl(impl_->touch_mu);
    return impl_->finger_waiting;
}

bool Impl::prototype_commands() const {
    return std::find(config.versions.begin(), config.versions.end(), "FIDO_2_1_PRE") !=
           config.versions.end();
}

}  // namespace qz::sim
