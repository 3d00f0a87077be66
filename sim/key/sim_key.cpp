// The simulated key's firmware and state: its applets and authenticator, the state file it
// is persisted to, and its view from the bus. The APDU paths (faults, response chaining,
// SELECT and the vendor commands) are in sim_key_apdu.cpp.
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
#include "sim/key/transport_mask.hpp"

namespace qz::sim {
namespace {

// The highest state-file format that load_state accepts. A file without "format" counts as this
// version.
constexpr int kStateFormat = 1;
// The applications with an on/off value in app_states_. build_applets sets each of them to 1,
// whether or not the profile hosts it.
const std::vector<std::string> kSwitchable{"otp", "piv", "openpgp", "ndef"};

constexpr std::uint8_t kCtapErrOther = 0x7F;  // CTAP 2.1 §8.2: CTAP1_ERR_OTHER

}  // namespace

// Accepts a non-zero mask with no bits outside iface::ALL. 0 is rejected, and so is any bit beyond
// ALL.
bool valid_transport(std::uint8_t v) { return v != 0 && (v & ~iface::ALL) == 0; }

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
        // For the 8-byte AID this gives 6F 0A 84 08 followed by the AID. The outer length counts
        // the inner tag and length bytes as well.
        Bytes fci{0x6F, static_cast<std::uint8_t>(id.size() + 2), 0x84,
                  static_cast<std::uint8_t>(id.size())};
        fci.insert(fci.end(), id.begin(), id.end());
        return {fci, sw::OK};
    }
    Response process(const Apdu& a, KeyServices&) override {
        // INITIALIZE UPDATE needs CLA 80 exactly. GET DATA takes any CLA whose low seven bits are
        // zero, so 00 and 80 both qualify.
        if (a.cla == 0x80 && a.ins == 0x50) return initialize_update(a);
        if ((a.cla & 0x7F) == 0x00 && a.ins == 0xCA) {
            if (a.p1 == 0x9F && a.p2 == 0x7F) return {key_.profile_.cplc, sw::OK};
            return {{}, sw::DATA_NOT_FOUND};
        }
        return {{}, sw::INS_NOT_SUPPORTED};
    }
    // The ISD keeps no persistent state. It saves an empty object and ignores what it is given on
    // load.
    nlohmann::json save() const override { return nlohmann::json::object(); }
    void load(const nlohmann::json&) override {}

private:
    Response initialize_update(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return {{}, sw::INCORRECT_P1P2};
        if (a.data.size() != 8) return {{}, sw::WRONG_LENGTH};
        // An APDU with a negative le is refused only for profiles that set init_update_needs_le.
        if (a.le < 0 && key_.profile_.init_update_needs_le) return {{}, sw::WRONG_LENGTH};
        const Profile& p = key_.profile_;
        Bytes r = p.key_index;  // key-diversification data: key index, then the IC serial
        // key_index is padded or cut to 4 bytes, then CPLC bytes 12 to 17 follow, with zeros where
        // the CPLC is shorter. Together with the version, protocol and 16 random bytes, the answer
        // is 4+6+1+1+16 = 28 bytes.
        r.resize(4, 0);
        for (std::size_t i = 12; i < 18; ++i) r.push_back(i < p.cplc.size() ? p.cplc[i] : 0);
        r.push_back(0x01);  // key version number
        r.push_back(0x02);  // secure channel protocol 02
        // rng_ starts from a fixed seed, so the same sequence of challenges comes back on each new
        // key.
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 16; ++i)  // sequence counter, card challenge, card cryptogram
            r.push_back(static_cast<std::uint8_t>(byte(key_.rng_)));
        return {r, sw::OK};
    }
    SimKey& key_;
};

// A null fault injector is replaced by a fresh one. open() and from_text construct with an empty
// path and attach the held file afterwards, so construction itself writes nothing.
SimKey::SimKey(Profile profile, std::string state_file, std::shared_ptr<FaultInjector> faults,
               SimClock* clock)
    : profile_(std::move(profile)), state_file_(std::move(state_file)),
      faults_(faults ? std::move(faults) : std::make_shared<FaultInjector>()), clock_(clock),
      ctaphid_(std::make_unique<CtaphidFunction>()) {
    if (!state_file_.empty()) file_ = std::make_unique<StateFile>(state_file_);
    build_applets();
    make_authenticator(nullptr);
    // HID APDUs go through transmit on the Hid channel. When the key gives no answer, hid_silent_
    // is set and an empty reply is returned.
    ctaphid_->set_apdu_handler([this](const Bytes& apdu) {
        auto r = transmit(Channel::Hid, apdu);
        hid_silent_ = !r.has_value();
        return r ? *r : Bytes{};
    });
}

// The CTAPHID handlers capture this, so the function is shut down in the destructor body before
// any member is destroyed.
SimKey::~SimKey() { ctaphid_->shutdown(); }

// Without "fido" in the profile, the authenticator is dropped and set_cbor_handler(nullptr)
// installs the unknown-command handler. With a non-null state, the authenticator is rebuilt from
// it instead of from factory state.
void SimKey::make_authenticator(const nlohmann::json* state) {
    if (!profile_.has("fido")) {
        fido2_.reset();
        cbor_ = nullptr;
        set_cbor_handler(nullptr);
        return;
    }
    auto config = Ctap2Authenticator::Config::from_json(profile_.fido_config);
    // Copying touch_ lets a rebuilt authenticator, for example after a rollback, keep the current
    // touch setting.
    config.auto_touch = touch_;
    fido2_ = state ? std::make_unique<Ctap2Authenticator>(
                         config, Ctap2Authenticator::State::from_json(*state))
                   : std::make_unique<Ctap2Authenticator>(config);
    fido2_->set_on_change([this] { on_fido_change(); });
    // A custom handler from set_cbor_handler stays in place. Otherwise the key's own wrapper is
    // installed, at most once.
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
    // mu_ is held only to read the pointer; the request itself runs without it.
    Ctap2Authenticator* auth = nullptr;
    {
        std::lock_guard lk(mu_);
        auth = fido2_.get();
    }
    if (!auth) return {0x01};  // CTAP1_ERR_INVALID_COMMAND
    // Cleared before the request. on_fido_change sets it when a save throws, and exchange reads
    // and clears it in one step.
    fido_save_failed_ = false;
    Bytes out = auth->handle(request, ctx);
    if (!fido_save_failed_.exchange(false)) return out;
    // The change could not be written: the authenticator goes back to its saved state
    // and the request fails, as a key whose flash write failed.
    std::lock_guard lk(mu_);
    auto it = persisted_.find("fido2");
    // Rebuilds the authenticator from the last written "fido2" state, or from factory state when
    // none was ever written.
    make_authenticator(it != persisted_.end() ? &*it : nullptr);
    return {kCtapErrOther};
}

// Save errors are reported and flagged rather than thrown back into the authenticator. handle_cbor
// then undoes the change.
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
    // The ISD lives outside applets_ and exists for every profile.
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
    // An empty path gives a key that is persisted nowhere.
    if (state_file.empty()) return std::make_shared<SimKey>(fallback, "", faults, clock);
    auto file = std::make_unique<StateFile>(state_file);
    const std::string text = file->read();
    std::shared_ptr<SimKey> key;
    // A blank or whitespace-only file is treated as missing. A fresh key from fallback is written
    // into it at once, which also sets persisted_.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        key = std::make_shared<SimKey>(fallback, "", faults, clock);
        std::lock_guard lk(key->mu_);
        key->state_file_ = state_file;
        key->file_ = std::move(file);
        // save_locked runs with mu_ already held. mu_ is recursive, so state_json can lock it
        // again.
        key->save_locked();
    } else {
        // The file is attached only after from_text returns, so parsing and loading never write
        // it.
        key = from_text(text, "key state file " + state_file, faults, clock);
        std::lock_guard lk(key->mu_);
        key->state_file_ = state_file;
        key->file_ = std::move(file);
    }
    return key;
}

std::shared_ptr<SimKey> SimKey::from_text(const std::string& text, const std::string& name,
                                          std::shared_ptr<FaultInjector> faults, SimClock* clock) {
    // Parsing without exceptions. Bad JSON comes back as a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error(name + " is not valid JSON");
    if (!j.is_object() || !j.contains("profile"))
        throw std::runtime_error(name + " is not a key state");
    try {
        Profile p = state_json::within("profile", [&] { return j.at("profile").get<Profile>(); });
        auto key = std::make_shared<SimKey>(p, "", faults, clock);
        std::lock_guard lk(key->mu_);
        key->load_state(j, true);
        // persisted_ starts as the state just loaded. It is the rollback target until the first
        // save.
        key->persisted_ = key->state_json();
        return key;
    } catch (const std::exception& e) { throw std::runtime_error(name + ": " + e.what()); }
}

// mask, fido_state, app_states and extra are assigned only at the end, so a throw leaves them as
// they were. Applets and the authenticator are loaded before that point.
void SimKey::load_state(const nlohmann::json& j, bool with_authenticator) {
    namespace sj = state_json;
    std::lock_guard lk(mu_);
    // Format 0 and any version above kStateFormat are rejected.
    const int format = sj::optional(j, "format", kStateFormat);
    if (format < 1 || format > kStateFormat)
        throw sj::StateError("format: unknown version " + std::to_string(format));
    const auto mask = sj::optional<std::uint8_t>(j, "interfaces", iface::ALL);
    if (!valid_transport(mask)) throw sj::StateError("interfaces: not an interface combination");
    const auto fs = sj::optional<std::uint8_t>(j, "fido_state", fido_state::FIDO2U2F);
    if (fs > fido_state::FIDO2U2F) throw sj::StateError("fido_state: not a FIDO state");
    // Starts from the current values. If "app_states" is absent they all stay as they are. If it
    // is present, a missing name becomes 1.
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
        // An applet absent from the saved state is loaded from an empty object.
        const bool has = applets && applets->contains(name);
        sj::within("applets." + name,
                   [&] { a->load(has ? applets->at(name) : nlohmann::json::object()); });
    }
    const auto* extra = sj::optional_object(j, "extra");
    const auto* fido2 = sj::optional_object(j, "fido2");
    // With with_authenticator false, as in restore_locked, the running authenticator is left
    // alone.
    if (with_authenticator && fido2) sj::within("fido2", [&] { make_authenticator(fido2); });
    mask_ = mask;
    fido_state_ = fs;
    app_states_ = std::move(states);
    extra_ = extra ? *extra : nlohmann::json::object();
}

// Example: live mask L and saved mask S. If S differs from L, S becomes pending and L stays live.
// If S equals L, any pending switch is dropped.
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
    // Without a file this does nothing. persisted_ changes only after replace succeeds, so a
    // failed write keeps the last good rollback target.
    if (!file_) return;
    nlohmann::json state = state_json();
    file_->replace(state.dump(2) + "\n");
    persisted_ = std::move(state);
}

// ---------------------------------------------------------------- bus view

std::uint8_t SimKey::shown_interfaces() const {
    std::lock_guard lk(mu_);
    // Example: the profile has FIDO and CCID, but the switch has CCID off, so only FIDO is shown.
    return profile_.interfaces & mask_;
}

std::uint8_t SimKey::interface_mask() const {
    std::lock_guard lk(mu_);
    return mask_;
}

void SimKey::settle() {
    std::lock_guard lk(mu_);
    // Without a pending switch nothing happens, and the generation stays the same.
    if (!pending_mask_) return;
    mask_ = *pending_mask_;
    pending_mask_.reset();
    ++generation_;  // the key re-enumerates: every handle on it dies
    reset_channels();
    ctaphid_->power_cycle();
    if (fido2_) fido2_->power_cycle();
}

void SimKey::unplug() {
    // Takes no lock and keeps channel and applet state. plug_in resets those on the way back.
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
    // Drops every channel's selection and pending GET RESPONSE data, and power-cycles all applets.
    for (auto& c : channels_) c = ChannelState{};
    for (auto& a : applets_) a->power_cycle();
}

void SimKey::power_on_ccid() {
    std::lock_guard lk(mu_);
    // Only the CCID channel is reset. HID and keyboard keep their selection, though every applet
    // is power-cycled.
    channels_[static_cast<int>(Channel::Ccid)] = ChannelState{};
    for (auto& a : applets_) a->power_cycle();
}

void SimKey::set_cbor_handler(CborHandler h) {
    // Each branch clears cbor_wrapper_, so install_cbor_handler reinstalls the key's wrapper when
    // needed. A null handler with an authenticator restores the wrapper.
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
    // Unknown names read as 0 (off).
    return it == app_states_.end() ? 0 : it->second;
}

Applet* SimKey::applet(const std::string& name) {
    std::lock_guard lk(mu_);
    for (auto& a : applets_)
        if (a->name() == name) return a.get();
    return nullptr;
}

}  // namespace qz::sim
