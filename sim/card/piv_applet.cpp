// PIV application of the simulated key. Commands (CLA 00, or 10 for a chained piece):
//   VERIFY            00 20 00 80|81 [8 bytes]    no data: status; P1 FF: log out
//   CHANGE REFERENCE  00 24 00 80|81 old(8) new(8)
//   RESET RETRY       00 2C 00 80    PUK(8) new PIN(8)
//   GENERATE          00 47 00 slot  AC { 80 algo [AA pin policy] [BC bio policy] } -> 7F49
//   GENERAL AUTH.     00 87 algo ref 7C { ... }  (9B: management key; other: key slots)
//   GET DATA          00 CB 3F FF    5C id               -> 53 content (7E for discovery)
//   PUT DATA          00 DB 3F FF    5C id 53 content | 7E content | 7F61 content
// The maker's instructions:
//   SET MGM KEY       00 CF FF FF    03 9B 18 key(24)
//   IMPORT KEY        00 E3 algo slot  01..05 RSA CRT parts | 06 EC scalar [AA] [BC]
//   RESET             00 FC 00 00    only with PIN and PUK blocked
//   SET BIO POLICY    00 ED 00 slot  BC 01 policy
//   SET CACHED TIME   00 EB 00 seconds
//   FINGERPRINT?      00 FD 00 84    -> 01 with a sensor, 00 without
// This file: selection, command chaining, dispatch, PIN and PUK. Key operations are in
// piv_key_ops.cpp, data objects in piv_objects.cpp, the stored state in piv_state.cpp.
#include "sim/card/piv_applet.hpp"
#include "sim/state/state_json.hpp"

#include "sim/card/piv_applet_parts.hpp"
#include "sim/card/status_words.hpp"

namespace qz::sim {

using namespace piv_parts;

// ---------------------------------------------------------------- applet

PivApplet::PivApplet(PivSettings settings)
    : settings_(std::move(settings)), state_(PivState::factory(settings_)) {}

PivApplet::PivApplet(PivSettings settings, PivState state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

void PivApplet::load(const nlohmann::json& state) {
    clear_session();
    if (state.is_object() && state.empty()) {  // older state files have no PIV state yet
        state_ = PivState::factory(settings_);
        return;
    }
    // Anything else must read whole: a factory state put in place of a damaged one would be
    // saved over the keys and objects the file still holds.
    try {
        state_ = PivState::from_json(state);
    } catch (const state_json::StateError&) { throw; } catch (const std::exception& e) {
        throw state_json::StateError(std::string("damaged PIV state: ") + e.what());
    }
}

void PivApplet::clear_session() {
    pin_verified_ = pin_fresh_ = admin_ = false;
    pending_ = Pending::None;
    pending_value_.clear();
    chain_.reset();
    bio_until_ = {};
}

void PivApplet::power_cycle() { clear_session(); }

Response PivApplet::select() {
    // A new selection abandons a chain or an authentication in progress; the security
    // status stays (middleware selects again before each transaction).
    chain_.reset();
    pending_ = Pending::None;
    // Application property template: AID (PIX part), coexistent tag allocation authority.
    return {{0x61, 0x11, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x79, 0x07, 0x4F, 0x05,
             0xA0, 0x00, 0x00, 0x03, 0x08},
            sw::OK};
}

Response PivApplet::process(const Apdu& a, KeyServices& key) {
    if ((a.cla & ~0x10) != 0x00) return {{}, sw::CLA_NOT_SUPPORTED};
    const bool same_chain =
        chain_ && chain_->ins == a.ins && chain_->p1 == a.p1 && chain_->p2 == a.p2;
    if (!same_chain) chain_.reset();  // any other command ends a chain
    if (a.cla & 0x10) {
        if (!chain_) chain_ = Chain{a.ins, a.p1, a.p2, {}};
        if (chain_->data.size() + a.data.size() > kMaxChain) {
            chain_.reset();
            return {{}, sw::NOT_ENOUGH_MEMORY};
        }
        chain_->data.insert(chain_->data.end(), a.data.begin(), a.data.end());
        return {{}, sw::OK};
    }
    if (!chain_) return dispatch(a, key);
    Apdu whole = a;
    whole.data = std::move(chain_->data);
    whole.data.insert(whole.data.end(), a.data.begin(), a.data.end());
    chain_.reset();
    if (whole.data.size() > kMaxChain) return {{}, sw::NOT_ENOUGH_MEMORY};
    return dispatch(whole, key);
}

Response PivApplet::dispatch(const Apdu& a, KeyServices& key) {
    if (a.ins != 0x87) pending_ = Pending::None;  // an authentication must not be interleaved
    switch (a.ins) {
    case 0x20: return verify(a, key);
    case 0x24: return change_reference(a, key);
    case 0x2C: return reset_retry(a, key);
    case 0x47: return generate(a, key);
    case 0x87: return general_authenticate(a, key);
    case 0xCB: return get_data(a);
    case 0xDB: return put_data(a, key);
    case 0xCF: return set_management_key(a, key);
    case 0xE3: return import_key(a, key);
    case 0xFC: return reset(a, key);
    case 0xED: return set_bio_policy(a, key);
    case 0xEB: return set_cached_time(a, key);
    case 0xFD: return has_fingerprint(a);
    default: return {{}, sw::INS_NOT_SUPPORTED};
    }
}

// ---------------------------------------------------------------- PIN and PUK

std::uint16_t PivApplet::count_failure(PivState::Secret& s, KeyServices& key) {
    if (s.tries > 0) --s.tries;
    key.save();
    return tries_sw(s.tries);
}

Response PivApplet::verify(const Apdu& a, KeyServices& key) {
    if (a.p2 != REF_PIN && a.p2 != REF_PUK) return {{}, sw::DATA_NOT_FOUND};
    PivState::Secret& s = a.p2 == REF_PIN ? state_.pin : state_.puk;
    if (a.p1 == 0xFF) {  // reset the security status of the reference
        if (!a.data.empty()) return {{}, sw::WRONG_DATA};
        if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = false;
        return {{}, sw::OK};
    }
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (a.data.empty()) {  // status query
        if (s.tries == 0) return {{}, SW_PIN_BLOCKED};
        if (a.p2 == REF_PIN && pin_verified_) return {{}, sw::OK};
        return {{}, tries_sw(s.tries)};
    }
    if (a.data.size() != 8) return {{}, sw::WRONG_DATA};
    if (s.tries == 0) return {{}, SW_PIN_BLOCKED};
    if (!matches(s, a.data)) {
        if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = false;
        return {{}, count_failure(s, key)};
    }
    if (s.tries != s.max) {
        s.tries = s.max;
        key.save();
    }
    if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = true;
    return {{}, sw::OK};
}

Response PivApplet::change_reference(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (a.p2 != REF_PIN && a.p2 != REF_PUK) return {{}, sw::DATA_NOT_FOUND};
    PivState::Secret& s = a.p2 == REF_PIN ? state_.pin : state_.puk;
    if (a.data.size() != 16) return {{}, sw::WRONG_DATA};
    if (s.tries == 0) return {{}, SW_PIN_BLOCKED};
    const Bytes old_value(a.data.begin(), a.data.begin() + 8),
        new_value(a.data.begin() + 8, a.data.end());
    if (!well_formed(new_value)) return {{}, sw::WRONG_DATA};
    if (!matches(s, old_value)) {
        if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = false;
        return {{}, count_failure(s, key)};
    }
    s = make_secret(new_value, s.max);
    if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = true;
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::reset_retry(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (a.p2 != REF_PIN) return {{}, sw::DATA_NOT_FOUND};
    if (a.data.size() != 16) return {{}, sw::WRONG_DATA};
    if (state_.puk.tries == 0) return {{}, SW_PIN_BLOCKED};
    const Bytes puk(a.data.begin(), a.data.begin() + 8), new_pin(a.data.begin() + 8, a.data.end());
    if (!well_formed(new_pin)) return {{}, sw::WRONG_DATA};
    if (!matches(state_.puk, puk)) return {{}, count_failure(state_.puk, key)};
    state_.puk.tries = state_.puk.max;
    state_.pin = make_secret(new_pin, state_.pin.max);
    pin_verified_ = pin_fresh_ = false;
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::reset(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return {{}, sw::INCORRECT_P1P2};
    // Only a card whose PIN and PUK are both blocked may be wiped.
    if (state_.pin.tries != 0 || state_.puk.tries != 0) return {{}, sw::CONDITIONS_NOT_SATISFIED};
    state_ = PivState::factory(settings_);
    clear_session();
    key.save();
    return {{}, sw::OK};
}

}  // namespace qz::sim
