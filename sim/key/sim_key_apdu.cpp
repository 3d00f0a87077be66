// The simulated key's APDU paths: faults on the way in, response chaining (GET RESPONSE),
// SELECT by name, dispatch to the selected applet, and the firmware's vendor commands
// (application states, interface switch, identification).
#include "sim/key/sim_key.hpp"

#include <algorithm>
#include <exception>

#include "sim/card/status_words.hpp"
#include "sim/key/transport_mask.hpp"
#include "sim/state/report.hpp"

namespace qz::sim {
namespace {

// Application-state P1 values (00 E1 P1 CB/DB) and the applet each addresses.
const std::map<std::uint8_t, std::string> kStateP1{{1, "piv"}, {2, "openpgp"}, {3, "ndef"}};

/// A U2F raw message (VERSION, REGISTER, AUTHENTICATE) as CTAPHID MSG carries it: it goes
/// to the FIDO application whatever was selected on the FIDO interface, and its answer is
/// never cut into GET RESPONSE pieces (CTAP 2.1 §11.2.9.1.1). No other application of the
/// key uses these instructions with CLA 00.
bool u2f_message(Channel ch, const Apdu& a) {
    return ch == Channel::Hid && a.cla == 0x00 && a.ins >= 0x01 && a.ins <= 0x03;
}

constexpr std::uint16_t kMemoryFailure = 0x6581;  // ISO 7816-4: memory failure

}  // namespace

// ---------------------------------------------------------------- APDU paths

std::optional<Bytes> SimKey::transmit(Channel ch, const Bytes& apdu) {
    if (!plugged_) return std::nullopt;
    auto f = faults_->take();
    if (!f) return process(ch, apdu);
    switch (f->mode) {
    case Fault::Mode::Mute: return std::nullopt;
    case Fault::Mode::Vanish: unplug(); return std::nullopt;
    case Fault::Mode::Slow:
        if (clock_) clock_->sleep_ms(static_cast<unsigned>(f->arg));
        return plugged_ ? std::optional<Bytes>(process(ch, apdu)) : std::nullopt;
    default: return apply_fault(*f, ch, apdu);
    }
}

Bytes SimKey::apply_fault(const Fault& f, Channel ch, const Bytes& apdu) {
    switch (f.mode) {
    case Fault::Mode::MoreData: return {0x61, static_cast<std::uint8_t>(f.arg)};
    case Fault::Mode::Chain: return process(ch, apdu, static_cast<std::size_t>(f.arg));
    case Fault::Mode::Short: {
        Bytes r = process(ch, apdu);
        return Bytes(r.begin(), r.begin() + 1);
    }
    case Fault::Mode::Garbage: {
        process(ch, apdu);
        std::lock_guard lk(mu_);
        std::uniform_int_distribution<int> len(3, 24), byte(0, 255);
        Bytes g(static_cast<std::size_t>(len(rng_)));
        for (auto& b : g) b = static_cast<std::uint8_t>(byte(rng_));
        if (g[g.size() - 2] == 0x90) g[g.size() - 2] = 0x3C;  // never a success by chance
        return g;
    }
    case Fault::Mode::WrongLength: {
        auto a = Apdu::parse(apdu);
        Bytes r = process(ch, apdu);
        const std::size_t n = r.size() - 2;
        if (a && n > 0 && n <= 256 && a->le != static_cast<int>(n))
            return {0x6C, static_cast<std::uint8_t>(n & 0xFF)};
        return r;
    }
    default: return process(ch, apdu);
    }
}

Bytes SimKey::process(Channel ch, const Bytes& raw, std::size_t chunk) {
    std::lock_guard lk(mu_);
    auto a = Apdu::parse(raw);
    if (!a) return {0x67, 0x00};
    return process_locked(ch, *a, chunk);
}

Bytes SimKey::keyboard_command(const Bytes& cmd) {
    auto a = Apdu::parse(cmd);
    if (!a) return {0x67, 0x00};
    // Only the firmware's vendor commands are served on the keyboard interface.
    if (a->cla != 0x80 || (a->ins != 0xE1 && a->ins != 0xE3)) return {0x6D, 0x00};
    auto r = transmit(Channel::Keyboard, cmd);
    return r ? *r : Bytes{};
}

Bytes SimKey::process_locked(Channel ch, const Apdu& a, std::size_t chunk) {
    ChannelState& cs = channels_[static_cast<int>(ch)];
    const std::size_t max_piece = chunk ? chunk : (a.extended || u2f_message(ch, a) ? 65536 : 256);
    if (a.ins == 0xC0 && (a.cla & 0x7F) == 0x00) {  // GET RESPONSE
        if (cs.pending.empty()) return {0x69, 0x85};
        Bytes rest;
        rest.swap(cs.pending);
        const std::size_t want = a.le > 0 ? static_cast<std::size_t>(a.le) : 256;
        return finish(cs, {rest, sw::OK}, std::min(want, max_piece));
    }
    cs.pending.clear();
    return finish(cs, command(ch, a), max_piece);
}

Response SimKey::command(Channel ch, const Apdu& a) {
    in_command_ = true;
    dirty_ = false;
    Response r;
    try {
        r = dispatch(ch, a);
    } catch (...) {
        in_command_ = false;
        throw;
    }
    in_command_ = false;
    if (!dirty_) return r;
    dirty_ = false;
    try {
        save_locked();
        return r;
    } catch (const std::exception& e) {
        // Not written: the command did not happen (ISO 7816-4 6581, memory failure).
        report(e.what());
        restore_locked();
        return {{}, kMemoryFailure};
    }
}

Bytes SimKey::finish(ChannelState& cs, Response r, std::size_t max_piece) {
    if (r.data.size() > max_piece && r.sw == sw::OK) {
        cs.pending.assign(r.data.begin() + static_cast<long>(max_piece), r.data.end());
        r.data.resize(max_piece);
        const std::size_t left = std::min<std::size_t>(cs.pending.size(), 256);
        r.sw = static_cast<std::uint16_t>(0x6100 | (left & 0xFF));
    }
    r.data.push_back(static_cast<std::uint8_t>(r.sw >> 8));
    r.data.push_back(static_cast<std::uint8_t>(r.sw & 0xFF));
    return std::move(r.data);
}

Response SimKey::dispatch(Channel ch, const Apdu& a) {
    ChannelState& cs = channels_[static_cast<int>(ch)];
    if (a.ins == 0xE1 && (a.cla == 0x80 || a.cla == 0x00)) {
        if (a.cla == 0x80 && a.p1 == 0xFF) return interface_switch(a);
        return state_command(ch, a);
    }
    if (a.cla == 0x80 && a.ins == 0xE3) return identification(a);
    if (ch == Channel::Keyboard) return {{}, sw::INS_NOT_SUPPORTED};
    if (a.cla == 0x00 && a.ins == 0xA4 && a.p1 == 0x04) return select_by_name(ch, a);
    Applet* target = cs.selected;
    if (u2f_message(ch, a)) {
        target = applet("fido");
        if (!target) return {{}, sw::INS_NOT_SUPPORTED};
    } else if (!target && ch == Channel::Hid) {
        target = applet("fido");  // raw U2F messages
    }
    if (!target) return {{}, sw::CONDITIONS_NOT_SATISFIED};
    if (app_off(target)) return {{}, sw::FILE_NOT_FOUND};  // only its state commands remain
    return target->process(a, *this);
}

bool SimKey::app_off(const Applet* a) const {
    auto it = app_states_.find(a->name());
    return it != app_states_.end() && it->second == 0;
}

Response SimKey::select_by_name(Channel ch, const Apdu& a) {
    ChannelState& cs = channels_[static_cast<int>(ch)];
    if (a.p2 != 0x00 && a.p2 != 0x0C) return {{}, sw::INCORRECT_P1P2};
    if (a.data.empty()) {
        cs.selected = isd_.get();
        return isd_->select();
    }
    for (auto& ap : applets_) {
        const Bytes id = ap->aid();
        if (a.data.size() <= id.size() && std::equal(a.data.begin(), a.data.end(), id.begin())) {
            // An application that is off stays selectable so that its state can be read
            // and set (the host selects it before the state commands); it refuses
            // everything else.
            cs.selected = ap.get();
            return ap->select();
        }
    }
    if (a.data == isd_->aid()) {
        cs.selected = isd_.get();
        return isd_->select();
    }
    return {{}, sw::FILE_NOT_FOUND};
}

Response SimKey::state_command(Channel ch, const Apdu& a) {
    if (a.p2 != 0xCB && a.p2 != 0xDB) return {{}, sw::INCORRECT_P1P2};
    const bool set = a.p2 == 0xDB;
    if (set && a.data.size() != 1) return {{}, sw::WRONG_LENGTH};
    if (a.cla == 0x80) {  // the FIDO state
        if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
        if (!profile_.fido_state_command || !profile_.has("fido"))
            return {{}, sw::INS_NOT_SUPPORTED};
        if (!set) return {{fido_state_}, sw::OK};
        if (a.data[0] > fido_state::FIDO2U2F) return {{}, sw::WRONG_DATA};
        fido_state_ = a.data[0];
        save();
        return {{}, sw::OK};
    }
    std::string app;
    if (a.p1 == 0x00) {
        Applet* sel = channels_[static_cast<int>(ch)].selected;
        if (!sel || sel == isd_.get()) return {{}, sw::CONDITIONS_NOT_SATISFIED};
        app = sel->name();
        if (app == "fido") {  // the selected FIDO application: on/off view of its state
            if (!set) return {{static_cast<std::uint8_t>(fido_state_ ? 1 : 0)}, sw::OK};
            if (a.data[0] > 1) return {{}, sw::WRONG_DATA};
            fido_state_ = a.data[0] ? fido_state::FIDO2U2F : fido_state::OFF;
            save();
            return {{}, sw::OK};
        }
    } else {
        auto it = kStateP1.find(a.p1);
        if (it == kStateP1.end()) return {{}, sw::INCORRECT_P1P2};
        app = it->second;
    }
    if (!profile_.has(app)) return {{}, sw::FILE_NOT_FOUND};
    if (!set) return {{app_states_[app]}, sw::OK};
    if (a.data[0] > 1) return {{}, sw::WRONG_DATA};
    app_states_[app] = a.data[0];
    save();
    return {{}, sw::OK};
}

Response SimKey::interface_switch(const Apdu& a) {
    if (a.p2 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (a.data.size() != 1) return {{}, sw::WRONG_LENGTH};
    const std::uint8_t v = a.data[0];
    // Refuse values that are no interface combination, or that would leave the key
    // without any interface it has (it could never be reached again).
    if (!valid_transport(v) || (v & profile_.interfaces) == 0) return {{}, sw::WRONG_DATA};
    pending_mask_ = v;  // takes effect once the answer has gone out (settle())
    save();
    return {{}, sw::OK};
}

Response SimKey::identification(const Apdu& a) {
    if (a.p2 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (a.p1 == 0x03) return {profile_.serial_answer, sw::OK};
    if (a.p1 == 0x00) return {profile_.cos_version, sw::OK};
    return {{}, sw::INCORRECT_P1P2};
}

}  // namespace qz::sim
