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
#include "sim/card/piv_applet.hpp"
#include "sim/state/state_json.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "sim/card/status_words.hpp"
#include "utils/platform/crypto.hpp"

namespace qz::sim {
namespace {

constexpr std::uint16_t SW_PIN_BLOCKED = 0x6983;
constexpr std::uint8_t REF_PIN = 0x80, REF_PUK = 0x81, REF_ADMIN = 0x9B;
constexpr std::uint8_t POLICY_DEFAULT = 0, PIN_NEVER = 1, PIN_ONCE = 2, PIN_ALWAYS = 3;
constexpr std::uint8_t BIO_ALWAYS = 2, BIO_CACHED = 3;
constexpr std::uint32_t OBJ_DISCOVERY = 0x7E, OBJ_BIT = 0x7F61;
constexpr std::size_t kMaxChain = 4096;     // largest command data a chain may assemble
constexpr std::size_t kMaxObject = 3072;    // largest content of one data object
constexpr std::size_t kMaxStorage = 65536;  // all data objects together

/// One BER-TLV element (tags of up to three bytes, lengths of up to three bytes).
struct Tlv {
    std::uint32_t tag = 0;
    Bytes value;
};

/// Parses `d` as a sequence of BER-TLVs covering it exactly; nullopt when malformed.
std::optional<std::vector<Tlv>> parse_tlvs(const Bytes& d) {
    std::vector<Tlv> out;
    std::size_t i = 0;
    // Empty input yields an empty list, not nullopt; callers needing one element check the size
    // themselves.
    while (i < d.size()) {
        Tlv t;
        t.tag = d[i++];
        // When the low five bits of the first byte are all set, following bytes belong to the tag
        // while their top bit is set; a third such byte is refused. So 7F 61 gives 0x7F61, while
        // 5F C1 81 02 fails, as does input that ends inside the tag.
        if ((t.tag & 0x1F) == 0x1F) {  // multi-byte tag
            for (int n = 0;; ++n) {
                if (i >= d.size() || n == 2) return std::nullopt;
                t.tag = t.tag << 8 | d[i];
                if ((d[i++] & 0x80) == 0) break;
            }
        }
        // A tag with no length byte after it is malformed.
        if (i >= d.size()) return std::nullopt;
        std::size_t len = d[i++];
        // Long form: 81, 82 or 83 followed by that many length bytes, so 82 01 2C gives 300. 80
        // and 84 onward are refused, and the subtraction cannot wrap because i never passes
        // d.size() here.
        if (len & 0x80) {
            const std::size_t n = len & 0x7F;
            if (n == 0 || n > 3 || d.size() - i < n) return std::nullopt;
            len = 0;
            for (std::size_t k = 0; k < n; ++k) len = len << 8 | d[i++];
        }
        // A value running past the end fails the whole parse rather than being cut short.
        if (d.size() - i < len) return std::nullopt;
        t.value.assign(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + len));
        i += len;
        out.push_back(std::move(t));
    }
    return out;
}

/// Tag-to-value map of a TLV list of one-byte tags; nullopt when a tag repeats or is longer.
std::optional<std::map<std::uint8_t, Bytes>> tag_map(const std::vector<Tlv>& tlvs) {
    std::map<std::uint8_t, Bytes> m;
    // A multi-byte tag, or a second element with a tag already present (emplace returns false),
    // rejects the whole list.
    for (const auto& t : tlvs)
        if (t.tag > 0xFF || !m.emplace(static_cast<std::uint8_t>(t.tag), t.value).second)
            return std::nullopt;
    return m;
}

// Writes a BER length in the shortest form used here: 127 as 7F, 200 as 81 C8, 300 as 82 01 2C.
void put_len(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
}

/// Encodes one TLV with a one- or two-byte tag.
Bytes tlv(std::uint32_t tag, const Bytes& value) {
    Bytes out;
    // A tag above 0xFF is written as its two low bytes, high first, so 0x7F49 becomes 7F 49.
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    put_len(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Hashes the salt followed by the value; PIN and PUK are kept only as this digest and its salt.
Bytes sha256(const Bytes& salt, const Bytes& value) {
    Bytes in = salt;
    in.insert(in.end(), value.begin(), value.end());
    return qorvan::sha256(in);
}

/// A PIN or PUK as it travels: 6 to 8 bytes, padded with FF to 8.
Bytes pad8(const std::string& s) {
    // Called only for the settings' PIN and PUK: "123456" becomes 31 32 33 34 35 36 FF FF, while 5
    // or 9 characters throw.
    Bytes b(s.begin(), s.end());
    if (b.size() < 6 || b.size() > 8)
        throw std::invalid_argument("PIN/PUK setting must be 6 to 8 bytes");
    b.resize(8, 0xFF);
    return b;
}

/// True for a well-formed new PIN/PUK: 6 to 8 bytes other than FF, then FF padding.
bool well_formed(const Bytes& v) {
    if (v.size() != 8) return false;
    // n counts the leading non-FF bytes. 31..36 FF FF passes with n = 6, five digits then FF fail,
    // and 31..36 FF 37 fails because a byte after the first FF is not FF.
    std::size_t n = 0;
    while (n < 8 && v[n] != 0xFF) ++n;
    return n >= 6 && std::all_of(v.begin() + static_cast<long>(n), v.end(),
                                 [](std::uint8_t b) { return b == 0xFF; });
}

// Each new secret gets a fresh 16-byte salt and a full counter, so replacing a PIN also restores
// its tries.
PivState::Secret make_secret(const Bytes& padded, int max) {
    PivState::Secret s;
    s.salt = piv::random_bytes(16);
    s.hash = sha256(s.salt, padded);
    s.tries = s.max = max;
    return s;
}

// The offered 8 bytes are hashed with the stored salt and compared with the stored digest through
// piv::equal_ct. The FF padding is part of the hashed input, so the offer must be padded as
// stored.
bool matches(const PivState::Secret& s, const Bytes& padded) {
    return piv::equal_ct(sha256(s.salt, padded), s.hash);
}

// Accepts 9A, 9C, 9D, 9E, the twenty slots 82 to 95, and F9. Every command naming a key slot in P2
// goes through this test, as does from_json.
bool key_slot(std::uint8_t s) {
    return s == 0x9A || s == 0x9C || s == 0x9D || s == 0x9E || (s >= 0x82 && s <= 0x95) ||
           s == 0xF9;
}

/// Data objects PUT DATA may write (SP 800-73-4 Part 1 Table 3, the retired-key
/// certificates, the attestation certificate and the maker's objects 5FFFxx).
bool known_object(std::uint32_t id) {
    // from_json applies the same test, so a state file cannot bring in an object PUT DATA could
    // not write.
    return id == OBJ_DISCOVERY || id == OBJ_BIT || (id >= 0x5FC101 && id <= 0x5FC123) ||
           (id >= 0x5FFF00 && id <= 0x5FFF1F);
}

/// Objects SP 800-73-4 reads only after PIN verification (biometrics, printed information).
bool pin_protected(std::uint32_t id) {
    // GET DATA asks this only after finding the object.
    return id == 0x5FC103 || id == 0x5FC108 || id == 0x5FC109 || id == 0x5FC121;
}

// Puts the remaining tries in the low nibble: 3 gives 63C3, and 0 gives 63C0. factory and
// from_json keep counters within 15, so the nibble holds them.
std::uint16_t tries_sw(int tries) { return static_cast<std::uint16_t>(0x63C0 | (tries & 0x0F)); }

// Folds the bytes big-endian: 5F C1 05 gives 0x5FC105, and 7E gives 0x7E. Callers pass one to
// three bytes, so the result fits.
std::uint32_t object_id(const Bytes& b) {
    std::uint32_t id = 0;
    for (auto v : b) id = id << 8 | v;
    return id;
}

std::string hex(const Bytes& b) { return to_hex(b); }

}  // namespace

// ---------------------------------------------------------------- state

PivState PivState::factory(const PivSettings& settings) {
    // A counter above 15 would not fit the nibble of tries_sw, and zero would start the secret
    // blocked.
    if (settings.pin_tries < 1 || settings.pin_tries > 15 || settings.puk_tries < 1 ||
        settings.puk_tries > 15)
        throw std::invalid_argument("PIV retry counters must be 1 to 15");
    if (settings.management_key.size() != 24)
        throw std::invalid_argument("PIV management key must be 24 bytes");
    PivState s;
    // pad8 throws for a PIN or PUK outside 6 to 8 characters, so bad settings fail here rather
    // than at the first VERIFY.
    s.pin = make_secret(pad8(settings.pin), settings.pin_tries);
    s.puk = make_secret(pad8(settings.puk), settings.puk_tries);
    s.management_key = settings.management_key;
    // Discovery object: the PIV AID and the PIN usage policy (PIV PIN only).
    s.objects[OBJ_DISCOVERY] = {0x4F, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00,
                                0x10, 0x00, 0x01, 0x00, 0x5F, 0x2F, 0x02, 0x40, 0x00};
    return s;
}

nlohmann::json PivState::to_json() const {
    auto secret = [](const Secret& s) {
        return nlohmann::json{
            {"salt", hex(s.salt)}, {"hash", hex(s.hash)}, {"tries", s.tries}, {"max", s.max}};
    };
    nlohmann::json jkeys = nlohmann::json::object(), objs = nlohmann::json::object();
    // Keys are stored by slot byte with both policies and the private key as DER; secrets are
    // stored as salt, hash and counters only.
    for (const auto& [slot, k] : keys)
        jkeys[hex(Bytes{slot})] = {{"algorithm", k.key.algorithm()},
                                   {"pin_policy", k.pin_policy},
                                   {"bio_policy", k.bio_policy},
                                   {"private", hex(k.key.to_der())}};
    for (const auto& [id, content] : objects) {
        Bytes idb;
        // Writes the identifier as its shortest big-endian bytes, always keeping the last one:
        // 0x7E becomes 7e, 0x7F61 becomes 7f61, and 0x5FC101 becomes 5fc101. from_json reads these
        // back through object_id.
        for (int sh = 16; sh >= 0; sh -= 8)
            if (id >> sh || !idb.empty() || sh == 0)
                idb.push_back(static_cast<std::uint8_t>(id >> sh));
        objs[hex(idb)] = hex(content);
    }
    return {{"pin", secret(pin)}, {"puk", secret(puk)}, {"management_key", hex(management_key)},
            {"keys", jkeys},      {"objects", objs},    {"cached_time", cached_time}};
}

// Throws std::invalid_argument for any field outside the ranges the applet keeps, so no partial
// state is returned.
PivState PivState::from_json(const nlohmann::json& j) {
    auto secret = [](const nlohmann::json& o) {
        Secret s;
        s.salt = from_hex(o.at("salt").get<std::string>());
        s.hash = from_hex(o.at("hash").get<std::string>());
        s.tries = o.at("tries").get<int>();
        s.max = o.at("max").get<int>();
        // The hash must be a 32-byte digest, max must be 1 to 15 as factory requires, and tries
        // must run from 0 (blocked) up to max.
        if (s.hash.size() != 32 || s.max < 1 || s.max > 15 || s.tries < 0 || s.tries > s.max)
            throw std::invalid_argument("PIN state");
        return s;
    };
    PivState s;
    s.pin = secret(j.at("pin"));
    s.puk = secret(j.at("puk"));
    s.management_key = from_hex(j.at("management_key").get<std::string>());
    if (s.management_key.size() != 24) throw std::invalid_argument("management key");
    for (const auto& [slot, o] : j.at("keys").items()) {
        const Bytes sb = from_hex(slot);
        const auto algorithm = o.at("algorithm").get<std::uint8_t>();
        auto key = piv::SlotKey::from_der(algorithm, from_hex(o.at("private").get<std::string>()));
        const auto pp = o.at("pin_policy").get<std::uint8_t>(),
                   bp = o.at("bio_policy").get<std::uint8_t>();
        // Each key must sit under one valid slot byte, carry policies 0 to 3, and have a DER that
        // from_der accepts for the stated algorithm.
        if (sb.size() != 1 || !key_slot(sb[0]) || !key || pp > 3 || bp > 3)
            throw std::invalid_argument("key");
        s.keys.emplace(sb[0], Key{std::move(*key), pp, bp});
    }
    for (const auto& [id, content] : j.at("objects").items()) {
        const Bytes idb = from_hex(id);
        const Bytes value = from_hex(content.get<std::string>());
        // An object needs a 1- to 3-byte identifier that known_object accepts and content within
        // kMaxObject.
        if (idb.empty() || idb.size() > 3 || !known_object(object_id(idb)) ||
            value.size() > kMaxObject)
            throw std::invalid_argument("object");
        s.objects[object_id(idb)] = value;
    }
    s.cached_time = j.at("cached_time").get<std::uint8_t>();
    return s;
}

// ---------------------------------------------------------------- applet

PivApplet::PivApplet(PivSettings settings)
    : settings_(std::move(settings)), state_(PivState::factory(settings_)) {}

// Takes the state as given, without the checks of factory or from_json. settings_ still decides
// fingerprint support and what RESET restores.
PivApplet::PivApplet(PivSettings settings, PivState state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

void PivApplet::load(const nlohmann::json& state) {
    // The session is cleared whatever follows. state_ is assigned only after from_json returns, so
    // on a throw the previous state stays in place.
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
    // Drops everything that lives only for a session: PIN verification and its one-use freshness,
    // management-key authentication, a pending challenge, a partial chain and the fingerprint
    // cache period.
    pin_verified_ = pin_fresh_ = admin_ = false;
    pending_ = Pending::None;
    pending_value_.clear();
    chain_.reset();
    bio_until_ = {};
}

// Losing power ends the session but keeps the stored state.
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
    // Masking bit 10 lets chained pieces and ordinary commands share this check; any other class
    // bits are refused.
    if ((a.cla & ~0x10) != 0x00) return {{}, sw::CLA_NOT_SUPPORTED};
    // A chain continues only while INS, P1 and P2 stay the same. Any other command drops the
    // collected data, and if it is itself chained it starts a new chain.
    const bool same_chain =
        chain_ && chain_->ins == a.ins && chain_->p1 == a.p1 && chain_->p2 == a.p2;
    if (!same_chain) chain_.reset();  // any other command ends a chain
    if (a.cla & 0x10) {
        if (!chain_) chain_ = Chain{a.ins, a.p1, a.p2, {}};
        // Each piece is answered 9000 with no data. Once the total would pass kMaxChain the chain
        // is dropped, so the next piece starts afresh.
        if (chain_->data.size() + a.data.size() > kMaxChain) {
            chain_.reset();
            return {{}, sw::NOT_ENOUGH_MEMORY};
        }
        chain_->data.insert(chain_->data.end(), a.data.begin(), a.data.end());
        return {{}, sw::OK};
    }
    // An unchained command with no chain goes straight to dispatch. Otherwise it is the last piece
    // and is joined to the collected data.
    if (!chain_) return dispatch(a, key);
    Apdu whole = a;
    whole.data = std::move(chain_->data);
    whole.data.insert(whole.data.end(), a.data.begin(), a.data.end());
    chain_.reset();
    // The final piece is counted too. For example, 3000 chained bytes plus a 1200-byte final piece
    // make 4200, over 4096, and the command is refused after the chain is already gone.
    if (whole.data.size() > kMaxChain) return {{}, sw::NOT_ENOUGH_MEMORY};
    return dispatch(whole, key);
}

Response PivApplet::dispatch(const Apdu& a, KeyServices& key) {
    // Any other instruction ends a pending management-key challenge, so both steps of an
    // authentication must follow each other directly.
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
    // The counter stops at zero and is saved before answering, so a failed try survives a power
    // cycle. The answer shows the tries left, 63C0 when this failure blocked the secret.
    if (s.tries > 0) --s.tries;
    key.save();
    return tries_sw(s.tries);
}

Response PivApplet::verify(const Apdu& a, KeyServices& key) {
    if (a.p2 != REF_PIN && a.p2 != REF_PUK) return {{}, sw::DATA_NOT_FOUND};
    PivState::Secret& s = a.p2 == REF_PIN ? state_.pin : state_.puk;
    if (a.p1 == 0xFF) {  // reset the security status of the reference
        if (!a.data.empty()) return {{}, sw::WRONG_DATA};
        // Only the PIN has a security status; logging out the PUK just answers OK.
        if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = false;
        return {{}, sw::OK};
    }
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (a.data.empty()) {  // status query
        // A status query never changes a counter. It reports blocked, or OK for a verified PIN
        // without using a try, or else the tries left.
        if (s.tries == 0) return {{}, SW_PIN_BLOCKED};
        if (a.p2 == REF_PIN && pin_verified_) return {{}, sw::OK};
        return {{}, tries_sw(s.tries)};
    }
    // A value must arrive padded to 8 bytes; a wrong length costs no try.
    if (a.data.size() != 8) return {{}, sw::WRONG_DATA};
    if (s.tries == 0) return {{}, SW_PIN_BLOCKED};
    if (!matches(s, a.data)) {
        // A wrong PIN also cancels a verification made earlier in the session.
        if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = false;
        return {{}, count_failure(s, key)};
    }
    // A correct value refills the counter, with a save only when the counter had dropped.
    if (s.tries != s.max) {
        s.tries = s.max;
        key.save();
    }
    // VERIFY of the PUK refills its counter but grants nothing by itself.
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
    // The new value is checked before the old one is compared, so a malformed new value answers
    // WRONG_DATA without costing a try.
    if (!well_formed(new_value)) return {{}, sw::WRONG_DATA};
    if (!matches(s, old_value)) {
        if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = false;
        return {{}, count_failure(s, key)};
    }
    // The fresh secret keeps the same max, so tries return to full, and changing the PIN counts as
    // verifying it.
    s = make_secret(new_value, s.max);
    if (a.p2 == REF_PIN) pin_verified_ = pin_fresh_ = true;
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::reset_retry(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    // Only the PIN can be reset: 8 bytes of PUK, then 8 bytes of new PIN.
    if (a.p2 != REF_PIN) return {{}, sw::DATA_NOT_FOUND};
    if (a.data.size() != 16) return {{}, sw::WRONG_DATA};
    if (state_.puk.tries == 0) return {{}, SW_PIN_BLOCKED};
    const Bytes puk(a.data.begin(), a.data.begin() + 8), new_pin(a.data.begin() + 8, a.data.end());
    if (!well_formed(new_pin)) return {{}, sw::WRONG_DATA};
    // A wrong PUK costs a PUK try and leaves the PIN alone. A right one refills the PUK and
    // replaces the PIN with full tries, even a blocked PIN.
    if (!matches(state_.puk, puk)) return {{}, count_failure(state_.puk, key)};
    state_.puk.tries = state_.puk.max;
    state_.pin = make_secret(new_pin, state_.pin.max);
    // The new PIN must still be verified before it authorises anything.
    pin_verified_ = pin_fresh_ = false;
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::reset(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return {{}, sw::INCORRECT_P1P2};
    // Only a card whose PIN and PUK are both blocked may be wiped.
    if (state_.pin.tries != 0 || state_.puk.tries != 0) return {{}, sw::CONDITIONS_NOT_SATISFIED};
    // Rebuilds the factory state from settings_, dropping every key and object and restoring the
    // settings' management key. The session is then ended so no earlier authentication carries
    // over.
    state_ = PivState::factory(settings_);
    clear_session();
    key.save();
    return {{}, sw::OK};
}

// ---------------------------------------------------------------- authentication

Response PivApplet::general_authenticate(const Apdu& a, KeyServices& key) {
    const auto outer = parse_tlvs(a.data);
    // Data must be exactly one 7C template whose content is a list of distinct one-byte tags;
    // anything else also ends a pending challenge.
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) {
        pending_ = Pending::None;
        return {{}, sw::WRONG_DATA};
    }
    const auto inner = parse_tlvs((*outer)[0].value);
    const auto t = inner ? tag_map(*inner) : std::nullopt;
    if (!t) {
        pending_ = Pending::None;
        return {{}, sw::WRONG_DATA};
    }
    // P2 9B selects the management key; every other P2 is treated as a key slot and ends any
    // pending challenge.
    if (a.p2 == REF_ADMIN) return admin_authenticate(a, *t);
    pending_ = Pending::None;
    return key_operation(a, *t, key);
}

Response PivApplet::admin_authenticate(const Apdu& a, const std::map<std::uint8_t, Bytes>& t) {
    // The pending step and its value are taken and cleared before any check. Each challenge
    // therefore serves one reply only, and a wrong or malformed reply means starting again from
    // step 1.
    const Pending was = pending_;
    const Bytes expected = std::move(pending_value_);
    pending_ = Pending::None;
    pending_value_.clear();
    if (a.p1 != piv::algo::TDES && a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    auto has = [&](std::uint8_t tag, std::size_t len) {
        auto it = t.find(tag);
        return it != t.end() && it->second.size() == len;
    };
    const Bytes& key = state_.management_key;
    if (t.size() == 1 && has(0x80, 0)) {  // mutual, step 1: the card's encrypted witness
        admin_ = false;
        pending_ = Pending::Witness;
        // The witness is kept in the clear; step 2 expects it back decrypted under tag 80.
        pending_value_ = piv::random_bytes(8);
        return {tlv(0x7C, tlv(0x80, piv::tdes_block(key, pending_value_, true))), sw::OK};
    }
    if (t.size() == 1 && has(0x81, 0)) {  // external, step 1: a challenge in the clear
        admin_ = false;
        pending_ = Pending::Challenge;
        pending_value_ = piv::random_bytes(8);
        return {tlv(0x7C, tlv(0x81, pending_value_)), sw::OK};
    }
    if (t.size() == 2 && has(0x80, 8) && has(0x81, 8)) {  // mutual, step 2
        // Valid only straight after mutual step 1 and with tag 80 equal to the witness. The card
        // then proves itself by encrypting the host's challenge from tag 81.
        if (was != Pending::Witness || !piv::equal_ct(t.at(0x80), expected))
            return {{}, sw::SECURITY_NOT_SATISFIED};
        admin_ = true;
        return {tlv(0x7C, tlv(0x82, piv::tdes_block(key, t.at(0x81), true))), sw::OK};
    }
    if (t.size() == 1 && has(0x82, 8)) {  // external, step 2: the encrypted challenge
        // The host must return the card's challenge encrypted with the management key; the card
        // encrypts its own copy and compares.
        if (was != Pending::Challenge ||
            !piv::equal_ct(t.at(0x82), piv::tdes_block(key, expected, true)))
            return {{}, sw::SECURITY_NOT_SATISFIED};
        admin_ = true;
        return {{}, sw::OK};
    }
    // Any other tag combination, or a length other than 0 or 8, is malformed; the pending step is
    // already gone.
    return {{}, sw::WRONG_DATA};
}

bool PivApplet::pin_policy_met(std::uint8_t slot, const PivState::Key& k) {
    std::uint8_t policy = k.pin_policy;
    if (policy == POLICY_DEFAULT)  // SP 800-73-4: signature key PIN-always, card auth none
        policy = slot == 0x9C ? PIN_ALWAYS : slot == 0x9E ? PIN_NEVER : PIN_ONCE;
    if (policy == PIN_NEVER) return true;
    // PIN_ONCE needs a PIN verified at any time in this session.
    if (!pin_verified_) return false;
    if (policy != PIN_ALWAYS) return true;
    // PIN_ALWAYS needs a VERIFY since the last use. With 9C at its default, VERIFY followed by two
    // signatures gives the first and refuses the second. The freshness is spent even if
    // bio_policy_met then refuses.
    const bool fresh = pin_fresh_;
    pin_fresh_ = false;  // one use per verification
    return fresh;
}

bool PivApplet::bio_policy_met(const PivState::Key& k, KeyServices& key) {
    // Without a sensor no touch is asked, whatever the key's bio policy says.
    if (!settings_.fingerprint) return true;
    if (k.bio_policy == BIO_ALWAYS) return key.wait_for_touch();
    if (k.bio_policy != BIO_CACHED) return true;
    // BIO_CACHED asks for a touch once per cached_time seconds: with 60, a touch at t lets every
    // use until t + 60 s pass without one. With 0, every use asks.
    const auto now = std::chrono::steady_clock::now();
    if (now < bio_until_) return true;
    if (!key.wait_for_touch()) return false;
    // The period counts from the moment before the wait, not from the match.
    bio_until_ = now + std::chrono::seconds(state_.cached_time);
    return true;
}

Response PivApplet::key_operation(const Apdu& a, const std::map<std::uint8_t, Bytes>& t,
                                  KeyServices& key) {
    if (!key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    auto it = state_.keys.find(a.p2);
    if (it == state_.keys.end()) return {{}, sw::DATA_NOT_FOUND};
    const PivState::Key& k = it->second;
    // P1 must name the algorithm of the key stored in the slot.
    if (a.p1 != k.key.algorithm()) return {{}, sw::INCORRECT_P1P2};
    const auto response = t.find(0x82);
    const auto challenge = t.find(0x81), exponent = t.find(0x85);
    // Exactly two tags are allowed: an empty 82 asking for the result, and either 81 (data to
    // sign) or 85 (a point for ECDH). Both at once fail the size check.
    if (t.size() != 2 || response == t.end() || !response->second.empty() ||
        (challenge == t.end() && exponent == t.end()))
        return {{}, sw::WRONG_DATA};
    // The PIN is checked first, so no touch is asked when the PIN policy already fails.
    if (!pin_policy_met(a.p2, k) || !bio_policy_met(k, key))
        return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto out =
        challenge != t.end() ? k.key.sign(challenge->second) : k.key.ecdh(exponent->second);
    // Input the key cannot process, in sign or ecdh, answers WRONG_DATA.
    if (!out) return {{}, sw::WRONG_DATA};
    return {tlv(0x7C, tlv(0x82, *out)), sw::OK};
}

// ---------------------------------------------------------------- keys

Response PivApplet::generate(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00 || !key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    // Needs management-key authentication from earlier in the session.
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto outer = parse_tlvs(a.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0xAC) return {{}, sw::WRONG_DATA};
    const auto inner = parse_tlvs((*outer)[0].value);
    const auto t = inner ? tag_map(*inner) : std::nullopt;
    if (!t || !t->count(0x80) || t->at(0x80).size() != 1) return {{}, sw::WRONG_DATA};
    // Only tags 80, AA and BC are allowed, each one byte, with policies 0 to 3; the algorithm byte
    // is checked by is_asymmetric below.
    for (const auto& [tag, v] : *t)
        if ((tag != 0x80 && tag != 0xAA && tag != 0xBC) || v.size() != 1 ||
            (tag != 0x80 && v[0] > 3))
            return {{}, sw::WRONG_DATA};
    const std::uint8_t algorithm = t->at(0x80)[0];
    if (!piv::is_asymmetric(algorithm)) return {{}, sw::FUNC_NOT_SUPPORTED};
    const std::uint8_t pin_policy = t->count(0xAA) ? t->at(0xAA)[0] : POLICY_DEFAULT;
    const std::uint8_t bio_policy = t->count(0xBC) ? t->at(0xBC)[0] : POLICY_DEFAULT;
    // Bio policies 2 and 3 are refused when settings_ has no fingerprint sensor.
    if (bio_policy >= BIO_ALWAYS && !settings_.fingerprint) return {{}, sw::WRONG_DATA};
    auto made = piv::SlotKey::generate(algorithm);
    // The public template is taken before the key moves into the slot, replacing any key already
    // there. The state is saved before the answer.
    Bytes answer = tlv(0x7F49, made.public_template());
    state_.keys.insert_or_assign(a.p2, PivState::Key{std::move(made), pin_policy, bio_policy});
    key.save();
    return {std::move(answer), sw::OK};
}

Response PivApplet::import_key(const Apdu& a, KeyServices& key) {
    if (!piv::is_asymmetric(a.p1) || !key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    // Needs admin authentication, as for GENERATE; P1 is the algorithm and P2 the slot.
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto tlvs = parse_tlvs(a.data);
    const auto t = tlvs ? tag_map(*tlvs) : std::nullopt;
    if (!t) return {{}, sw::WRONG_DATA};
    const bool rsa = a.p1 == piv::algo::RSA1024 || a.p1 == piv::algo::RSA2048;
    // RSA CRT parts may each be up to half of piv::key_bytes, and the EC scalar under 06 up to the
    // full width. Shorter parts pass here, and from_crt or from_scalar decide whether they form a
    // key.
    const std::size_t width = rsa ? piv::key_bytes(a.p1) / 2 : piv::key_bytes(a.p1);
    const std::vector<std::uint8_t> parts =
        rsa ? std::vector<std::uint8_t>{1, 2, 3, 4, 5} : std::vector<std::uint8_t>{6};
    for (const auto& [tag, v] : *t) {
        const bool part = std::find(parts.begin(), parts.end(), tag) != parts.end();
        const bool policy = (tag == 0xAA || tag == 0xBC) && v.size() == 1 && v[0] <= 3;
        // Every tag must be an expected part within the width or a one-byte policy of 0 to 3. An
        // unknown tag, an EC tag on an RSA import or an oversized part refuses the whole command.
        if (!(part && v.size() <= width) && !policy) return {{}, sw::WRONG_DATA};
    }
    // All parts must be present; an RSA import missing any of 01 to 05 is refused.
    for (auto p : parts)
        if (!t->count(p)) return {{}, sw::WRONG_DATA};
    const std::uint8_t pin_policy = t->count(0xAA) ? t->at(0xAA)[0] : POLICY_DEFAULT;
    const std::uint8_t bio_policy = t->count(0xBC) ? t->at(0xBC)[0] : POLICY_DEFAULT;
    if (bio_policy >= BIO_ALWAYS && !settings_.fingerprint) return {{}, sw::WRONG_DATA};
    auto made = rsa ? piv::SlotKey::from_crt(a.p1, t->at(1), t->at(2), t->at(3), t->at(4), t->at(5))
                    : piv::SlotKey::from_scalar(a.p1, t->at(6));
    if (!made) return {{}, sw::WRONG_DATA};  // parts that make no consistent key
    state_.keys.insert_or_assign(a.p2, PivState::Key{std::move(*made), pin_policy, bio_policy});
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::set_management_key(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0xFF || a.p2 != 0xFF) return {{}, sw::INCORRECT_P1P2};
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const Bytes& d = a.data;
    // Data is 03 9B 18 followed by 24 key bytes, 27 in all. The session's admin status stays set
    // after the key changes.
    if (d.size() != 27 || d[0] != piv::algo::TDES || d[1] != REF_ADMIN || d[2] != 24)
        return {{}, sw::WRONG_DATA};
    state_.management_key.assign(d.begin() + 3, d.end());
    key.save();
    return {{}, sw::OK};
}

// ---------------------------------------------------------------- data objects

Response PivApplet::get_data(const Apdu& a) {
    if (a.p1 != 0x3F || a.p2 != 0xFF) return {{}, sw::INCORRECT_P1P2};
    const auto t = parse_tlvs(a.data);
    // Data is one 5C TLV holding a 1- to 3-byte identifier; an identifier with no stored object
    // answers FILE_NOT_FOUND.
    if (!t || t->size() != 1 || (*t)[0].tag != 0x5C || (*t)[0].value.empty() ||
        (*t)[0].value.size() > 3)
        return {{}, sw::WRONG_DATA};
    const std::uint32_t id = object_id((*t)[0].value);
    auto it = state_.objects.find(id);
    if (it == state_.objects.end()) return {{}, sw::FILE_NOT_FOUND};
    // Existence is checked first, so a missing protected object answers not found even without a
    // PIN.
    if (pin_protected(id) && !pin_verified_) return {{}, sw::SECURITY_NOT_SATISFIED};
    // Content is wrapped in 53, except 7E and 7F61, which answer under their own tags, such as 7E
    // len content.
    return {tlv(id == OBJ_DISCOVERY ? OBJ_DISCOVERY
                : id == OBJ_BIT     ? OBJ_BIT
                                    : 0x53,
                it->second),
            sw::OK};
}

Response PivApplet::put_data(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x3F || a.p2 != 0xFF) return {{}, sw::INCORRECT_P1P2};
    if (!admin_) return {{}, sw::SECURITY_NOT_SATISFIED};
    const auto t = parse_tlvs(a.data);
    if (!t || t->empty()) return {{}, sw::WRONG_DATA};
    std::uint32_t id = 0;
    const Bytes* content = nullptr;
    const Tlv& first = (*t)[0];
    if (t->size() == 1 && (first.tag == OBJ_DISCOVERY || first.tag == OBJ_BIT)) {
        id = first.tag;  // these two objects are written as themselves
        content = &first.value;
    } else if (t->size() == 2 && first.tag == 0x5C && (*t)[1].tag == 0x53 && !first.value.empty() &&
               first.value.size() <= 3) {
        // The general form is exactly two TLVs: 5C with the identifier, then 53 with the content.
        id = object_id(first.value);
        content = &(*t)[1].value;
    } else {
        return {{}, sw::WRONG_DATA};
    }
    if (!known_object(id)) return {{}, sw::WRONG_DATA};
    if (content->empty()) {  // an empty object deletes it
        // Deleting an object that was never stored still answers OK and saves.
        state_.objects.erase(id);
        key.save();
        return {{}, sw::OK};
    }
    // Usage counts the new content in place of the old. For example, 63000 bytes elsewhere plus a
    // 3000-byte write make 66000, over 65536, and are refused, while replacing a 3000-byte object
    // counts it once.
    std::size_t used = content->size();
    for (const auto& [other, v] : state_.objects)
        if (other != id) used += v.size();
    // A refused write leaves any stored object unchanged.
    if (content->size() > kMaxObject || used > kMaxStorage) return {{}, sw::NOT_ENOUGH_MEMORY};
    state_.objects[id] = *content;
    key.save();
    return {{}, sw::OK};
}

// ---------------------------------------------------------------- fingerprint extensions

Response PivApplet::has_fingerprint(const Apdu& a) const {
    if (a.p1 != 0x00 || a.p2 != 0x84) return {{}, sw::INCORRECT_P1P2};
    // The single data byte reflects settings_, not the stored state.
    return {{static_cast<std::uint8_t>(settings_.fingerprint ? 1 : 0)}, sw::OK};
}

Response PivApplet::set_bio_policy(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00 || !key_slot(a.p2)) return {{}, sw::INCORRECT_P1P2};
    if (!settings_.fingerprint) return {{}, sw::FUNC_NOT_SUPPORTED};
    // Data is BC 01 policy, with policy 0 to 3; no sensor means the command is unsupported.
    if (a.data.size() != 3 || a.data[0] != 0xBC || a.data[1] != 1 || a.data[2] > 3)
        return {{}, sw::WRONG_DATA};
    auto it = state_.keys.find(a.p2);
    if (it == state_.keys.end()) return {{}, sw::DATA_NOT_FOUND};
    // The command carries no PIN or management key: the enrolled finger authorises it.
    if (!key.wait_for_touch()) return {{}, sw::SECURITY_NOT_SATISFIED};
    // Only the bio policy changes; the key and its PIN policy stay as they were.
    it->second.bio_policy = a.data[2];
    key.save();
    return {{}, sw::OK};
}

Response PivApplet::set_cached_time(const Apdu& a, KeyServices& key) {
    if (a.p1 != 0x00) return {{}, sw::INCORRECT_P1P2};
    if (!settings_.fingerprint) return {{}, sw::FUNC_NOT_SUPPORTED};
    if (!a.data.empty()) return {{}, sw::WRONG_DATA};
    if (!key.wait_for_touch()) return {{}, sw::SECURITY_NOT_SATISFIED};  // as for the policy
    // P2 is the new period in seconds, 0 to 255, and the command carries no data; 0 makes
    // BIO_CACHED keys ask on every use.
    state_.cached_time = a.p2;
    bio_until_ = {};  // a new period starts with the next match
    key.save();
    return {{}, sw::OK};
}

}  // namespace qz::sim
