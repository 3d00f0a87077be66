// CTAP1 / FIDO U2F raw messages of the simulated authenticator (FIDO U2F Raw Message Formats
// v1.2, CTAP 2.1 §11.2.9.1.1 and §8.1.1): VERSION, REGISTER, AUTHENTICATE.
//
// U2F key handles are the authenticator's non-discoverable credential IDs (see
// ctap2_credentials.cpp) with the application parameter as the RP ID hash, so a credential
// made over U2F serves getAssertion for the same RP ID and the other way round, and a reset
// voids both alike. REGISTER is signed with the "basic" attestation key and carries its
// certificate; AUTHENTICATE counts on the global signature counter. A request that needs the
// user's presence never waits: it answers 6985 (conditions not satisfied) until a touch has
// come, and the host repeats it (U2F §5.1).
#include "sim/card/applet.hpp"
#include "sim/fido/ctap2_impl.hpp"
#include "sim/card/status_words.hpp"

#include <algorithm>

namespace qz::sim {

using namespace ctap2;
using Impl = Ctap2Authenticator::Impl;

namespace {

constexpr std::uint8_t INS_REGISTER = 0x01, INS_AUTHENTICATE = 0x02, INS_VERSION = 0x03,
                       INS_SELECT = 0xA4;
const Bytes FIDO_AID{0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const Bytes U2F_V2{'U', '2', 'F', '_', 'V', '2'};
// AUTHENTICATE control bytes (P1).
constexpr std::uint8_t CHECK_ONLY = 0x07, ENFORCE_UP = 0x03, DONT_ENFORCE_UP = 0x08;
constexpr std::size_t PARAM = 32;

Bytes with_sw(Bytes data, std::uint16_t sw) {
    data.push_back(std::uint8_t(sw >> 8));
    data.push_back(std::uint8_t(sw));
    return data;
}

Bytes status(std::uint16_t sw) { return with_sw({}, sw); }

}  // namespace

bool Impl::take_u2f_touch() {
    if (auto_touch) return true;
    std::lock_guard tl(touch_mu);
    if (touch_pending) {
        touch_pending = false;
        touch_waiting = false;
        return true;
    }
    // The key blinks: a touch from now on is kept for the host's next attempt.
    touch_waiting = true;
    return false;
}

Bytes Impl::u2f(const Bytes& raw) {
    next.reset();
    enumeration.reset();
    const auto apdu = Apdu::parse(raw);
    if (!apdu) return status(sw::WRONG_LENGTH);
    if (apdu->cla != 0x00) return status(sw::CLA_NOT_SUPPORTED);
    // A CTAP2-only FIDO application (CTAP 2.1 §11.3); alwaysUv switches U2F off (§7.2.2).
    if (!config.u2f || always_uv()) {
        if (apdu->ins == INS_SELECT && apdu->p1 == 0x04 && apdu->data == FIDO_AID)
            return with_sw({'F', 'I', 'D', 'O', '_', '2', '_', '0'}, sw::OK);
        return status(sw::INS_NOT_SUPPORTED);
    }
    switch (apdu->ins) {
    case INS_VERSION:
        if (!apdu->data.empty()) return status(sw::WRONG_LENGTH);
        return with_sw(U2F_V2, sw::OK);
    case INS_SELECT:  // hosts select the FIDO application before talking to it (CTAP 2.1 §11.3)
        if (apdu->p1 == 0x04 && apdu->data == FIDO_AID) return with_sw(U2F_V2, sw::OK);
        return status(sw::FILE_NOT_FOUND);
    case INS_REGISTER: return u2f_register(apdu->data);
    case INS_AUTHENTICATE: return u2f_authenticate(apdu->p1, apdu->data);
    default: return status(sw::INS_NOT_SUPPORTED);
    }
}

Bytes Impl::u2f_register(const Bytes& data) {
    if (data.size() != 2 * PARAM) return status(sw::WRONG_LENGTH);
    if (!take_u2f_touch()) return status(sw::CONDITIONS_NOT_SATISFIED);
    const Bytes challenge(data.begin(), data.begin() + PARAM);
    const Bytes app(data.begin() + PARAM, data.end());
    Pkey key = p256_generate();
    const Bytes handle = wrap(p256_scalar(key.get()), false, app);
    const Bytes point = p256_point(key.get());
    Pkey att = attestation_key();
    Bytes message{0x00};
    message = concat(concat(concat(concat(message, app), challenge), handle), point);
    Bytes out{0x05};
    out = concat(out, point);
    out.push_back(std::uint8_t(handle.size()));
    out =
        concat(concat(concat(out, handle), state.attestation_cert), es256_sign(att.get(), message));
    return with_sw(std::move(out), sw::OK);
}

Bytes Impl::u2f_authenticate(std::uint8_t control, const Bytes& data) {
    if (data.size() < 2 * PARAM + 1 || data.size() != 2 * PARAM + 1 + data[2 * PARAM])
        return status(sw::WRONG_LENGTH);
    if (control != CHECK_ONLY && control != ENFORCE_UP && control != DONT_ENFORCE_UP)
        return status(sw::INCORRECT_P1P2);
    const Bytes challenge(data.begin(), data.begin() + PARAM);
    const Bytes app(data.begin() + PARAM, data.begin() + 2 * PARAM);
    const Bytes handle(data.begin() + 2 * PARAM + 1, data.end());
    // A discoverable credential opens only for its own RP, found by its ID.
    std::string rp_id;
    for (const auto& c : state.credentials)
        if (c.id == handle && sha256(c.rp_id) == app) rp_id = c.rp_id;
    const auto found = unwrap(handle, rp_id, app);
    if (!found) return status(sw::WRONG_DATA);
    if (control == CHECK_ONLY) return status(sw::CONDITIONS_NOT_SATISFIED);
    const bool up = control == ENFORCE_UP;
    if (up && !take_u2f_touch()) return status(sw::CONDITIONS_NOT_SATISFIED);
    ++state.sign_count;
    dirty = true;
    Bytes head{std::uint8_t(up ? 0x01 : 0x00)};
    head = concat(head, be32(state.sign_count));
    Pkey key = p256_from_scalar(found->scalar);
    const Bytes sig = es256_sign(key.get(), concat(concat(app, head), challenge));
    return with_sw(concat(head, sig), sw::OK);
}

Bytes Ctap2Authenticator::handle_u2f(const Bytes& apdu) {
    Bytes out;
    std::function<void()> notify;
    {
        std::lock_guard lk(impl_->mu);
        try {
            out = impl_->u2f(apdu);
        } catch (const std::exception&) { out = status(sw::UNKNOWN); }
        if (impl_->dirty) {
            impl_->dirty = false;
            notify = impl_->on_change;
        }
    }
    if (notify) notify();
    return out;
}

bool Ctap2Authenticator::serve_u2f() {
    impl_->u2f_served = config_.u2f;
    return config_.u2f;
}

void Ctap2Authenticator::attach_u2f(CtaphidFunction& fn) {
    serve_u2f();
    fn.set_apdu_handler([this](const Bytes& apdu) { return handle_u2f(apdu); });
}

}  // namespace qz::sim
