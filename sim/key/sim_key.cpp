// The simulated key's firmware and state.
#include "sim/key/sim_key.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/card/fido_applet.hpp"
#include "sim/card/ndef_applet.hpp"
#include "sim/card/openpgp_applet.hpp"
#include "sim/card/otp_applet.hpp"
#include "sim/card/piv_applet.hpp"
#include "sim/state/report.hpp"
#include "sim/state/state_file.hpp"
#include "sim/state/state_json.hpp"
#include "sim/card/status_words.hpp"

namespace qz::sim {
namespace {

constexpr int kStateFormat = 1;
// Application-state P1 values (00 E1 P1 CB/DB) and the applet each addresses.
const std::map<std::uint8_t, std::string> kStateP1{{1, "piv"}, {2, "openpgp"}, {3, "ndef"}};
const std::vector<std::string> kSwitchable{"otp", "piv", "openpgp", "ndef"};

bool valid_transport(std::uint8_t v) { return v != 0 && (v & ~iface::ALL) == 0; }

/// A U2F raw message (VERSION, REGISTER, AUTHENTICATE) as CTAPHID MSG carries it: it goes
/// to the FIDO application whatever was selected on the FIDO interface, and its answer is
/// never cut into GET RESPONSE pieces (CTAP 2.1 §11.2.9.1.1). No other application of the
/// key uses these instructions with CLA 00.
bool u2f_message(Channel ch, const Apdu& a) {
    return ch == Channel::Hid && a.cla == 0x00 && a.ins >= 0x01 && a.ins <= 0x03;
}

constexpr std::uint16_t kMemoryFailure = 0x6581;  // ISO 7816-4: memory failure
constexpr std::uint8_t kCtapErrOther = 0x7F;      // CTAP 2.1 §8.2: CTAP1_ERR_OTHER

}  // namespace

// The issuer security domain: the default application (empty AID). It answers
// INITIALIZE UPDATE (GlobalPlatform 2.3 §11.8) with the key-diversification data, and
// GET DATA of the CPLC data (tag 9F7F).
class SimKey::IssuerDomain : public Applet {
public:
    explicit IssuerDomain(SimKey& key) : key_(key) {}
    std::string name() const override { return "isd"; }
    Bytes aid() const override { return {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00}; }
    Response select() override {
        const Bytes id = aid();
        Bytes fci{0x6F, static_cast<std::uint8_t>(id.size() + 2), 0x84,
                  static_cast<std::uint8_t>(id.size())};
        fci.insert(fci.end(), id.begin(), id.end());
        return {fci, sw::OK};
    }
    Response process(const Apdu& a, KeyServices&) override {
        if (a.cla == 0x80 && a.ins == 0x50) return initialize_update(a);
        if ((a.cla & 0x7F) == 0x00 && a.ins == 0xCA) {
            if (a.p1 == 0x9F && a.p2 == 0x7F) return {key_.profile_.cplc, sw::OK};
            return {{}, sw::DATA_NOT_FOUND};
        }
        return {{}, sw::INS_NOT_SUPPORTED};
    }
    nlohmann::json save() const override { return nlohmann::json::object(); }
    void load(const nlohmann::json&) override {}

private:
    Response initialize_update(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return {{}, sw::INCORRECT_P1P2};
        if (a.data.size() != 8) return {{}, sw::WRONG_LENGTH};
        if (a.le < 0 && key_.profile_.init_update_needs_le) return {{}, sw::WRONG_LENGTH};
        const Profile& p = key_.profile_;
        Bytes r = p.key_index;  // key-diversification data: key index, then the IC serial
        r.resize(4, 0);
        for (std::size_t i = 12; i < 18; ++i) r.push_back(i < p.cplc.size() ? p.cplc[i] : 0);
        r.push_back(0x01);  // key version number
        r.push_back(0x02);  // secure channel protocol 02
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 16; ++i)  // sequence counter, card challenge, card cryptogram
            r.push_back(static_cast<std::uint8_t>(byte(key_.rng_)));
        return {r, sw::OK};
    }
    SimKey& key_;
};

SimKey::SimKey(Profile profile, std::string state_file, std::shared_ptr<FaultInjector> faults,
               SimClock* clock)
    : profile_(std::move(profile)), state_file_(std::move(state_file)),
      faults_(faults ? std::move(faults) : std::make_shared<FaultInjector>()), clock_(clock),
      ctaphid_(std::make_unique<CtaphidFunction>()) {
    if (!state_file_.empty()) file_ = std::make_unique<StateFile>(state_file_);
    build_applets();
    make_authenticator(nullptr);
    ctaphid_->set_apdu_handler([this](const Bytes& apdu) {
        auto r = transmit(Channel::Hid, apdu);
        hid_silent_ = !r.has_value();
        return r ? *r : Bytes{};
    });
}

SimKey::~SimKey() { ctaphid_->shutdown(); }

void SimKey::make_authenticator(const nlohmann::json* state) {
    if (!profile_.has("fido")) {
        fido2_.reset();
        cbor_ = nullptr;
        set_cbor_handler(nullptr);
        return;
    }
    auto config = Ctap2Authenticator::Config::from_json(profile_.fido_config);
    config.auto_touch = touch_;
    fido2_ = state ? std::make_unique<Ctap2Authenticator>(
                         config, Ctap2Authenticator::State::from_json(*state))
                   : std::make_unique<Ctap2Authenticator>(config);
    fido2_->set_on_change([this] { on_fido_change(); });
    if (!cbor_) install_cbor_handler();
    if (auto* fa = dynamic_cast<FidoApplet*>(applet("fido"))) {
        // CTAP1 REGISTER/AUTHENTICATE: served by the authenticator of the moment (a rollback
        // replaces it), or not offered (6D00) when its profile switches U2F off.
        if (fido2_->serve_u2f())
            fa->set_u2f_handler([this](const Bytes& apdu) { return fido2_->handle_u2f(apdu); });
        else
            fa->set_u2f_handler(nullptr);
    }
}

void SimKey::install_cbor_handler() {
    // One handler for the key's life: it reaches whichever authenticator the key has now,
    // so a rollback can replace the authenticator while its request is answered.
    if (cbor_wrapper_) return;
    cbor_wrapper_ = true;
    ctaphid_->set_cbor_handler(
        [this](const Bytes& req, HandlerContext& ctx) { return handle_cbor(req, ctx); });
}

Bytes SimKey::handle_cbor(const Bytes& request, HandlerContext& ctx) {
    Ctap2Authenticator* auth = nullptr;
    {
        std::lock_guard lk(mu_);
        auth = fido2_.get();
    }
    if (!auth) return {0x01};  // CTAP1_ERR_INVALID_COMMAND
    fido_save_failed_ = false;
    Bytes out = auth->handle(request, ctx);
    if (!fido_save_failed_.exchange(false)) return out;
    // The change could not be written: the authenticator goes back to its saved state
    // and the request fails, as a key whose flash write failed.
    std::lock_guard lk(mu_);
    auto it = persisted_.find("fido2");
    make_authenticator(it != persisted_.end() ? &*it : nullptr);
    return {kCtapErrOther};
}

void SimKey::on_fido_change() {
    try {
        save();
    } catch (const std::exception& e) {
        report(e.what());
        fido_save_failed_ = true;
    }
}

void SimKey::set_touch(bool approve) {
    std::lock_guard lk(mu_);
    touch_ = approve;
    if (fido2_) fido2_->set_auto_touch(approve);
}

void SimKey::build_applets() {
    isd_ = std::make_unique<IssuerDomain>(*this);
    if (profile_.has("fido")) applets_.push_back(std::make_unique<FidoApplet>());
    if (profile_.has("otp")) {
        OtpAppletConfig otp;
        otp.short_form = profile_.otp_short_form;
        applets_.push_back(make_otp_applet(otp));
    }
    if (profile_.has("piv")) applets_.push_back(std::make_unique<PivApplet>(profile_.piv));
    if (profile_.has("openpgp")) applets_.push_back(std::make_unique<OpenPgpApplet>());
    if (profile_.has("ndef")) applets_.push_back(std::make_unique<NdefApplet>());
    for (const auto& name : kSwitchable) app_states_[name] = 1;
}

std::shared_ptr<SimKey> SimKey::open(const std::string& state_file, const Profile& fallback,
                                     std::shared_ptr<FaultInjector> faults, SimClock* clock) {
    if (state_file.empty()) return std::make_shared<SimKey>(fallback, "", faults, clock);
    auto file = std::make_unique<StateFile>(state_file);
    const std::string text = file->read();
    std::shared_ptr<SimKey> key;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        key = std::make_shared<SimKey>(fallback, "", faults, clock);
        std::lock_guard lk(key->mu_);
        key->state_file_ = state_file;
        key->file_ = std::move(file);
        key->save_locked();
    } else {
        key = from_text(text, "key state file " + state_file, faults, clock);
        std::lock_guard lk(key->mu_);
        key->state_file_ = state_file;
        key->file_ = std::move(file);
    }
    return key;
}

std::shared_ptr<SimKey> SimKey::from_text(const std::string& text, const std::string& name,
                                          std::shared_ptr<FaultInjector> faults, SimClock* clock) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error(name + " is not valid JSON");
    if (!j.is_object() || !j.contains("profile"))
        throw std::runtime_error(name + " is not a key state");
    try {
        Profile p = state_json::within("profile", [&] { return j.at("profile").get<Profile>(); });
        auto key = std::make_shared<SimKey>(p, "", faults, clock);
        std::lock_guard lk(key->mu_);
        key->load_state(j, true);
        key->persisted_ = key->state_json();
        return key;
    } catch (const std::exception& e) { throw std::runtime_error(name + ": " + e.what()); }
}

void SimKey::load_state(const nlohmann::json& j, bool with_authenticator) {
    namespace sj = state_json;
    std::lock_guard lk(mu_);
    const int format = sj::optional(j, "format", kStateFormat);
    if (format < 1 || format > kStateFormat)
        throw sj::StateError("format: unknown version " + std::to_string(format));
    const auto mask = sj::optional<std::uint8_t>(j, "interfaces", iface::ALL);
    if (!valid_transport(mask)) throw sj::StateError("interfaces: not an interface combination");
    const auto fs = sj::optional<std::uint8_t>(j, "fido_state", fido_state::FIDO2U2F);
    if (fs > fido_state::FIDO2U2F) throw sj::StateError("fido_state: not a FIDO state");
    std::map<std::string, std::uint8_t> states = app_states_;
    if (const auto* as = sj::optional_object(j, "app_states"))
        for (const auto& name : kSwitchable) {
            const auto v = sj::within(
                "app_states", [&] { return sj::optional<std::uint8_t>(*as, name.c_str(), 1); });
            if (v > 1) throw sj::StateError("app_states." + name + ": not 0 or 1");
            states[name] = v;
        }
    const auto* applets = sj::optional_object(j, "applets");
    for (auto& a : applets_) {
        const std::string name = a->name();
        const bool has = applets && applets->contains(name);
        sj::within("applets." + name,
                   [&] { a->load(has ? applets->at(name) : nlohmann::json::object()); });
    }
    const auto* extra = sj::optional_object(j, "extra");
    const auto* fido2 = sj::optional_object(j, "fido2");
    if (with_authenticator && fido2) sj::within("fido2", [&] { make_authenticator(fido2); });
    mask_ = mask;
    fido_state_ = fs;
    app_states_ = std::move(states);
    extra_ = extra ? *extra : nlohmann::json::object();
}

void SimKey::restore_locked() {
    // The interface mask changes only when the key re-enumerates: a switch still pending
    // is kept when the saved state has it, and dropped when it was never saved.
    const std::uint8_t live = mask_;
    load_state(persisted_, false);
    if (mask_ != live)
        pending_mask_ = mask_;
    else
        pending_mask_.reset();
    mask_ = live;
}

nlohmann::json SimKey::state_json() const {
    std::lock_guard lk(mu_);
    nlohmann::json applets = nlohmann::json::object();
    for (const auto& a : applets_) applets[a->name()] = a->save();
    // A pending interface switch is saved with its answer (it takes effect at the next
    // enumeration, also after a restart).
    nlohmann::json j{{"format", kStateFormat},
                     {"profile", profile_},
                     {"interfaces", pending_mask_.value_or(mask_)},
                     {"fido_state", fido_state_},
                     {"app_states", app_states_},
                     {"applets", applets},
                     {"extra", extra_}};
    if (fido2_) j["fido2"] = fido2_->state_json();
    return j;
}

void SimKey::save() {
    std::lock_guard lk(mu_);
    if (in_command_) {
        dirty_ = true;  // written when the APDU ends
        return;
    }
    save_locked();
}

void SimKey::save_locked() {
    if (!file_) return;
    nlohmann::json state = state_json();
    file_->replace(state.dump(2) + "\n");
    persisted_ = std::move(state);
}

// ---------------------------------------------------------------- bus view

std::uint8_t SimKey::shown_interfaces() const {
    std::lock_guard lk(mu_);
    return profile_.interfaces & mask_;
}

std::uint8_t SimKey::interface_mask() const {
    std::lock_guard lk(mu_);
    return mask_;
}

void SimKey::settle() {
    std::lock_guard lk(mu_);
    if (!pending_mask_) return;
    mask_ = *pending_mask_;
    pending_mask_.reset();
    ++generation_;  // the key re-enumerates: every handle on it dies
    reset_channels();
    ctaphid_->power_cycle();
    if (fido2_) fido2_->power_cycle();
}

void SimKey::unplug() {
    plugged_ = false;
    ++generation_;
    ctaphid_->power_cycle();
}

void SimKey::plug_in() {
    std::lock_guard lk(mu_);
    ++generation_;
    reset_channels();
    ctaphid_->power_cycle();
    if (fido2_) fido2_->power_cycle();
    plugged_ = true;
}

void SimKey::reset_channels() {
    for (auto& c : channels_) c = ChannelState{};
    for (auto& a : applets_) a->power_cycle();
}

void SimKey::power_on_ccid() {
    std::lock_guard lk(mu_);
    channels_[static_cast<int>(Channel::Ccid)] = ChannelState{};
    for (auto& a : applets_) a->power_cycle();
}

void SimKey::set_cbor_handler(CborHandler h) {
    cbor_ = std::move(h);
    if (cbor_) {
        cbor_wrapper_ = false;
        ctaphid_->set_cbor_handler(cbor_);
    } else if (fido2_) {
        cbor_wrapper_ = false;
        install_cbor_handler();
    } else {
        cbor_wrapper_ = false;
        // No authenticator attached: every CTAP2 command is unknown (CTAP 2.1 §6.3).
        ctaphid_->set_cbor_handler([](const Bytes&, HandlerContext&) { return Bytes{0x01}; });
    }
}

std::uint8_t SimKey::fido_state() const {
    std::lock_guard lk(mu_);
    return fido_state_;
}

std::uint8_t SimKey::app_state(const std::string& app) const {
    std::lock_guard lk(mu_);
    auto it = app_states_.find(app);
    return it == app_states_.end() ? 0 : it->second;
}

Applet* SimKey::applet(const std::string& name) {
    std::lock_guard lk(mu_);
    for (auto& a : applets_)
        if (a->name() == name) return a.get();
    return nullptr;
}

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
