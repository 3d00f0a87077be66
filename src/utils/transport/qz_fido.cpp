// QZ_FIDO and Fido2Controller.
#include "utils/transport/qz_fido.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "utils/codec/hex.hpp"
#include "utils/codec/secret_bytes.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "utils/platform/qz_logger.hpp"

namespace qorvan {

using qzfido2::Bytes;
using qzfido2::CtapError;
using qzfido2::cbor::Value;
using qzfido2::ctap2::ClientPin;
using qzfido2::ctap2::CredentialManagement;
using qzfido2::ctap2::FPBioEnrollment;
using qzfido2::ctap2::PinProtocolV1;
using qzfido2::ctap2::PinProtocolV2;

namespace {

constexpr const char* kTitleSend = "QZ_FIDO sendApdu";
constexpr std::uint8_t kCtaphidMsg = 0x03;

// Builds the identity under which a key's bio-enrollment token is kept: the HID path and the
// serial number joined by a newline, with nothing after the newline when the device reports no
// serial. For example, path "/dev/hidraw3" with serial "A1" gives "/dev/hidraw3\nA1". A key
// swapped in at the same path with another serial therefore gets a different identity. find's
// retain and Fido2Controller::key_id both use this, so their keys agree.
std::string descriptor_key(const qzfido2::hid::HidDescriptor& d) {
    return d.path + "\n" + d.serial_number.value_or("");
}

// ---- the kept bio-enrollment tokens ---------------------------------------------------

/// One kept token and the PIN/UV auth protocol it was issued under.
struct KeptToken {
    int protocol = 1;   ///< protocol version
    SecretBytes token;  ///< the token, wiped when it is dropped (copies too)
};

/// The kept tokens by key (path and serial).
class TokenStore {
public:
    // Clearing the map at static destruction drops every KeptToken, so each token goes through the
    // wiping of its SecretBytes when the process ends.
    ~TokenStore() { forget_all(); }
    // operator[] creates the entry or reuses the one already there, so a key holds at most one
    // token. A new token always replaces the old one together with its protocol version.
    void put(const std::string& key, int protocol, std::span<const std::uint8_t> token) {
        std::lock_guard lk(mu_);
        KeptToken& k = tokens_[key];
        k.protocol = protocol;
        k.token.assign(token.begin(), token.end());
    }
    // Returns a copy made under the lock. The caller can go on using it even if another call
    // forgets the key in the meantime.
    std::optional<KeptToken> get(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = tokens_.find(key);
        if (it == tokens_.end()) return std::nullopt;
        return it->second;
    }
    // Forgetting a key that has no kept token does nothing.
    void forget(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = tokens_.find(key);
        if (it == tokens_.end()) return;
        tokens_.erase(it);
    }
    /// Forgets the tokens of keys that are not in `present`.
    void retain(const std::set<std::string>& present) {
        std::lock_guard lk(mu_);
        for (auto it = tokens_.begin(); it != tokens_.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            it = tokens_.erase(it);
        }
    }
    void forget_all() {
        std::lock_guard lk(mu_);
        tokens_.clear();
    }
    std::size_t count() {
        std::lock_guard lk(mu_);
        return tokens_.size();
    }

private:
    // Every member function takes this lock, so each call sees the map whole and never
    // half-changed.
    std::mutex mu_;
    std::map<std::string, KeptToken> tokens_;
};

// Function-local static: built on first use, with initialisation that C++ makes thread-safe. It is
// shared by every controller and by the bio_tokens functions.
TokenStore& token_store() {
    static TokenStore store;
    return store;
}

/// Refusals after which a kept token is of no more use.
bool is_auth_error(const CtapError& e) {
    // These codes mean the PIN, the user verification or the token itself was refused, so the kept
    // token is no longer usable. Any other CtapError, such as a timeout or a missing enrollment,
    // leaves the token in place.
    switch (e.code()) {
    case CtapError::ERR::PIN_INVALID:
    case CtapError::ERR::PIN_BLOCKED:
    case CtapError::ERR::PIN_AUTH_INVALID:
    case CtapError::ERR::PIN_AUTH_BLOCKED:
    case CtapError::ERR::PIN_NOT_SET:
    case CtapError::ERR::PUAT_REQUIRED:
    case CtapError::ERR::PIN_TOKEN_EXPIRED:
    case CtapError::ERR::UV_BLOCKED:
    case CtapError::ERR::UV_INVALID:
    case CtapError::ERR::UNAUTHORIZED_PERMISSION: return true;
    default: return false;
    }
}

// Only PinProtocolV2::VERSION selects protocol two. Any other stored version, 1 included, falls
// back to protocol one.
std::shared_ptr<const PinProtocolV1> protocol_of(int version) {
    if (version == PinProtocolV2::VERSION) return std::make_shared<PinProtocolV2>();
    return std::make_shared<PinProtocolV1>();
}

// ---- reading credential management answers ----------------------------------------------

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Returns the nested map under `key`. A missing or non-map member throws a runtime_error naming
// `what`, e.g. "Credential management answer lacks the RP map".
const Value& member(const Value& answer, CredentialManagement::RESULT key, const char* what) {
    const Value* v = answer.find(CredentialManagement::key(key));
    if (!v || !v->is_map())
        fail(std::string("Credential management answer lacks the ") + what + " map");
    return *v;
}

// Null when the map has no such text key; every caller checks for null before using the result.
const Value* entry(const Value& map, const char* name) { return map.find(Value(name)); }

/// The descriptor's "id" and "type", or nullopt when it has not both.
std::optional<std::pair<Bytes, std::string>> id_and_type(const Value& descriptor) {
    const Value* id = entry(descriptor, "id");
    const Value* type = entry(descriptor, "type");
    // The id must be a byte string and the type a text string. Any other shape yields nullopt,
    // which delete_resident_credential treats as matching nothing.
    if (!descriptor.is_map() || !id || !type || !id->is_bytes() || !type->is_text())
        return std::nullopt;
    return std::make_pair(id->as_bytes(), type->as_text());
}

// Builds a descriptor that holds only "id" and "type". Any other members of the key's descriptor
// are dropped, so the result compares cleanly with id_and_type. A missing RP id, or a descriptor
// without a valid id and type, throws and aborts the whole listing.
ResidentCredential read_credential(const Value& rp, const Value& cred) {
    const Value* rp_id = entry(member(rp, CredentialManagement::RESULT::RP, "RP"), "id");
    if (!rp_id || !rp_id->is_text()) fail("RP entity lacks its id");
    const Value& descriptor =
        member(cred, CredentialManagement::RESULT::CREDENTIAL_ID, "credential ID");
    auto it = id_and_type(descriptor);
    if (!it) fail("Credential descriptor lacks its id or type");
    ResidentCredential out;
    out.credential_id = Value(
        qzfido2::cbor::Map{{Value("id"), Value(it->first)}, {Value("type"), Value(it->second)}});
    out.rp_id = rp_id->as_text();
    // A credential without a user name is listed with an empty one.
    const Value* user = cred.find(CredentialManagement::key(CredentialManagement::RESULT::USER));
    const Value* name = user ? entry(*user, "name") : nullptr;
    if (name && name->is_text()) out.user_name = name->as_text();
    return out;
}

// Returns a reference into `rp`, so `rp` must outlive the returned bytes.
// delete_resident_credential takes a copy.
const Bytes& rp_id_hash(const Value& rp) {
    const Value* h = rp.find(CredentialManagement::key(CredentialManagement::RESULT::RP_ID_HASH));
    if (!h || !h->is_bytes()) fail("Credential management answer lacks the RP ID hash");
    return h->as_bytes();
}

}  // namespace

// ---- QZ_FIDO -------------------------------------------------------------------------

std::vector<QZ_FIDO::Device> QZ_FIDO::find() {
    auto& backend = qzfido2::hid::backend();
    std::vector<Device> out;
    std::set<std::string> present;
    for (const auto& d : backend.list_descriptors()) {
        if (!is_qz_key(d.vid, d.pid)) continue;  // foreign devices are never opened
        present.insert(descriptor_key(d));
        // Each call opens a fresh connection for every matching device, even one found by an
        // earlier call.
        auto dev = std::make_shared<qzfido2::hid::CtapHidDevice>(d, backend.open_connection(d));
        // The call limit is set once, as each device is created.
        dev->set_call_limit(fido2_settings().call_limit);
        out.push_back(std::move(dev));
    }
    // Runs after the loop so that `present` is complete. A key that was unplugged or swapped loses
    // its kept token, and an empty listing forgets every token.
    token_store().retain(present);
    return out;
}

// No I/O takes place: the device is only stored and used by the next sendApdu.
bool QZ_FIDO::open(Device dev) {
    dev_ = std::move(dev);
    return true;
}

bool QZ_FIDO::close() {
    if (dev_) dev_->close();
    dev_.reset();
    return true;
}

std::pair<Bytes, std::uint32_t> QZ_FIDO::sendApdu(const std::string& apdu_text) {
    // Blanks are stripped before decoding, so text such as "00 A4 04 00" is accepted.
    const Bytes cmd = hex::decode(hex::strip_blanks(apdu_text));
    if (!dev_) {
        apdu::trace(kTitleSend, "Error sendApdu: no device is open");
        return {{}, 0xFFFF};
    }
    apdu::trace(kTitleSend, [&] { return trace_command_line(cmd); });
    Bytes answer;
    // Any exception thrown by the device call becomes the same (empty, 0xFFFF) answer as the other
    // failures, so callers see a single failure form.
    try {
        answer = dev_->call(kCtaphidMsg, cmd);
    } catch (const std::exception& e) {
        apdu::trace(kTitleSend, std::string("Error sendApdu: ") + e.what());
        return {{}, 0xFFFF};
    }
    if (answer.size() < 2) {
        apdu::trace(kTitleSend, "Error sendApdu: answer without a status word");
        return {{}, 0xFFFF};
    }
    // The status word is the answer's last two bytes, high byte first. For an answer ending 6A 82,
    // sw is 0x6A82, and the two bytes are then cut off the returned data.
    const std::uint32_t sw = std::uint32_t{answer[answer.size() - 2]} << 8 | answer.back();
    answer.resize(answer.size() - 2);
    // The lambda captures the size and sw by value, because `answer` is moved out of on the
    // return.
    apdu::trace(kTitleSend, [n = answer.size(), sw = sw] { return trace_answer_line(n, sw); });
    return {std::move(answer), sw};
}

QZ_FIDO& m_fido_obj() {
    static QZ_FIDO obj;
    return obj;
}

Fido2Settings& fido2_settings() {
    static Fido2Settings s;
    return s;
}

void announce_touch_on_terminal() {
    // Straight to the descriptor: std::cerr is captured into the command's output while a
    // command runs, and the prompt must never reach the record stream.
    static const char kText[] = "touch the key\n";
    // When standard error is not a terminal, for example a pipe or a file, no prompt is written at
    // all.
    if (!::isatty(STDERR_FILENO)) return;
    // sizeof counts the string's closing NUL, so one is subtracted to write only the visible text
    // and the line end.
    if (::write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
        // a prompt that cannot be written is dropped
    }
}

qzfido2::Bytes TouchPromptDevice::call(std::uint8_t cmd, std::span<const std::uint8_t> data,
                                       const qzfido2::Event* event,
                                       const qzfido2::KeepAliveCallback& on_keepalive) {
    // Wraps the caller's keep-alive callback, so the prompt check runs on every keep-alive the
    // device reports during this call.
    return device_.call(cmd, data, event, [&](qzfido2::STATUS status) {
        // prompted_ belongs to this TouchPromptDevice, which a controller builds once. The prompt
        // therefore fires at most once per controller, however many calls wait for a touch.
        if (status == qzfido2::STATUS::UPNEEDED && !prompted_) {
            prompted_ = true;
            // An empty touch_prompt is skipped; tests can turn the prompt off this way.
            if (const auto& prompt = fido2_settings().touch_prompt) prompt();
        }
        // The caller's own callback still sees every status, UPNEEDED included.
        if (on_keepalive) on_keepalive(status);
    });
}

// ---- ResidentCredential -------------------------------------------------------------------

const Bytes& ResidentCredential::id() const { return credential_id.at(Value("id")).as_bytes(); }
const std::string& ResidentCredential::type() const {
    return credential_id.at(Value("type")).as_text();
}

// ---- Fido2Controller ----------------------------------------------------------------------

Fido2Controller::Fido2Controller(QZ_FIDO::Device dev)
    : dev_(std::move(dev)), touch_(*dev_), ctap_(touch_),
      pin_(ctap_, std::make_shared<PinProtocolV1>()), info_(ctap_.get_info()),
      pin_set_(info_.option("clientPin")) {}

// The same string as find's descriptor_key, so tokens stored here survive find's retain as long as
// the key stays at its path with its serial.
std::string Fido2Controller::key_id() const { return descriptor_key(dev_->descriptor()); }

ClientPin::Retries Fido2Controller::get_pin_retries() { return pin_.get_pin_retries(); }

// pin_set_ changes only after set_pin returns. If set_pin throws, has_pin keeps its earlier value.
void Fido2Controller::set_pin(const std::string& pin) {
    pin_.set_pin(pin);
    pin_set_ = true;
}

void Fido2Controller::change_pin(const std::string& old_pin, const std::string& new_pin) {
    pin_.change_pin(old_pin, new_pin);
}

void Fido2Controller::reset() {
    // The touch prompt of the controlling application does nothing here, so no timer runs.
    token_store().forget(key_id());
    ctap_.reset();
    pin_set_ = false;
}

std::vector<ResidentCredential> Fido2Controller::get_resident_credentials(const std::string& pin) {
    // A single token serves every enumeration call below. Relying parties are listed in the key's
    // order, each with its credentials in turn.
    auto token = pin_.get_pin_token(pin, ClientPin::CREDENTIAL_MGMT);
    CredentialManagement cm(ctap_, pin_.protocol_ptr(), token);
    std::vector<ResidentCredential> out;
    for (const Value& rp : cm.enumerate_rps())
        for (const Value& cred : cm.enumerate_creds(rp_id_hash(rp)))
            out.push_back(read_credential(rp, cred));
    return out;
}

void Fido2Controller::delete_resident_credential(const Value& credential_id,
                                                 const std::string& pin) {
    // One token and one CredentialManagement for listing and deleting: a second token
    // would invalidate the first on a CTAP 2.1 key.
    const auto wanted = id_and_type(credential_id);
    auto token = pin_.get_pin_token(pin, ClientPin::CREDENTIAL_MGMT);
    CredentialManagement cm(ctap_, pin_.protocol_ptr(), token);
    for (const Value& rp : cm.enumerate_rps()) {
        const Bytes hash = rp_id_hash(rp);
        for (const Value& cred : cm.enumerate_creds(hash)) {
            const Value* descriptor =
                cred.find(CredentialManagement::key(CredentialManagement::RESULT::CREDENTIAL_ID));
            // A match deletes using the caller's descriptor, not the one the key listed. The loops
            // go on to the end, so every listed credential that matches gets a delete.
            if (wanted && descriptor && id_and_type(*descriptor) == wanted)
                cm.delete_cred(credential_id);
        }
    }
}

template <class F>
auto Fido2Controller::forgetting_token_on_auth_error(F&& f) {
    try {
        return f();
    } catch (const CtapError& e) {
        if (is_auth_error(e)) token_store().forget(key_id());
        throw;
    }
}

std::unique_ptr<FPBioEnrollment> Fido2Controller::bio_from_pin(const std::string& pin,
                                                               bool trace_no_pin) {
    // Only writes a log line; the PIN token is still requested, and the key's refusal reaches the
    // caller.
    if (trace_no_pin && !ctap_.info().option("clientPin"))
        QZ_Logger::d("removeenrollment", "Error: PIN not set for the device!");
    ClientPin client(ctap_);
    // A refused PIN also forgets any token kept from an earlier command, so later calls that rely
    // on the kept token fail with PUAT_REQUIRED.
    auto token = forgetting_token_on_auth_error(
        [&] { return client.get_pin_token(pin, ClientPin::BIO_ENROLL); });
    auto bio = std::make_unique<FPBioEnrollment>(ctap_, client.protocol_ptr(), token);
    // Stored with the version of the protocol that issued it, so bio_from_kept_token can rebuild
    // the matching protocol through protocol_of. Any older token for this key is replaced.
    token_store().put(key_id(), client.protocol().version(), token);
    return bio;
}

std::unique_ptr<FPBioEnrollment> Fido2Controller::bio_from_kept_token() {
    // Checked before the lookup, so a key without bio enrollment fails this way even when it has a
    // kept token.
    if (!qzfido2::ctap2::BioEnrollment::is_supported(ctap_.info()))
        fail("Authenticator does not support BioEnroll");
    std::optional<KeptToken> kept = token_store().get(key_id());
    // A missing token is reported with the same code a key gives for a missing token, so callers
    // handle both alike. Nothing needs forgetting here.
    if (!kept) throw CtapError(CtapError::ERR::PUAT_REQUIRED);
    return std::make_unique<FPBioEnrollment>(ctap_, protocol_of(kept->protocol), kept->token);
}

EnrollmentBegin Fido2Controller::enrollment_begin(const std::string& pin) {
    auto bio = bio_from_pin(pin, true);
    auto b = forgetting_token_on_auth_error([&] { return bio->enroll_begin(); });
    return {std::move(b.template_id), b.status, b.remaining};
}

FPBioEnrollment::Sample Fido2Controller::enrollment_next(const Bytes& template_id) {
    auto bio = bio_from_kept_token();
    // An auth refusal forgets the kept token, so every later enrollment_next fails with
    // PUAT_REQUIRED until enrollment_begin stores a new one.
    return forgetting_token_on_auth_error([&] { return bio->enroll_capture_next(template_id); });
}

FPBioEnrollment::Templates Fido2Controller::enumerate(const std::optional<std::string>& pin) {
    // With a PIN, the new token replaces the kept one. Without a PIN, the kept token must already
    // exist.
    auto bio = pin ? bio_from_pin(*pin, false) : bio_from_kept_token();
    return forgetting_token_on_auth_error([&] { return bio->enumerate_enrollments(); });
}

void Fido2Controller::removeenrollment(const Bytes& template_id, const std::string& pin) {
    auto bio = bio_from_pin(pin, true);
    forgetting_token_on_auth_error([&] { bio->remove_enrollment(template_id); });
}

void Fido2Controller::cancel_enrollment() {
    FPBioEnrollment bio(ctap_);
    bio.enroll().cancel();
}

void Fido2Controller::verify_enrollment() {
    FPBioEnrollment bio(ctap_);  // the key must have a fingerprint sensor
    ClientPin client(ctap_);
    // The key checks the user itself, with no PIN. A refusal forgets any token kept earlier, and
    // success stores the new token in its place.
    auto token =
        forgetting_token_on_auth_error([&] { return client.get_uv_token(ClientPin::BIO_ENROLL); });
    token_store().put(key_id(), client.protocol().version(), token);
}

// Closes the device itself; touch_ and ctap_ refer to it and must not be used afterwards.
void Fido2Controller::close() { dev_->close(); }

namespace bio_tokens {
// Clears every key's kept token; the SecretBytes wipe them as they are dropped.
void forget_all() { token_store().forget_all(); }
std::size_t count() { return token_store().count(); }
}  // namespace bio_tokens

}  // namespace qorvan
