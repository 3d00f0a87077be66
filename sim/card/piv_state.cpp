// The simulated PIV application's stored state: factory settings, the state file's JSON
// form, and the salted hashes its PIN and PUK are kept as.
#include <algorithm>
#include <stdexcept>

#include "utils/codec/hex.hpp"
#include "sim/card/piv_applet_parts.hpp"
#include "sim/state/state_json.hpp"
#include "utils/platform/crypto.hpp"

namespace qz::sim {
namespace piv_parts {
namespace {

// Hashes the salt followed by the value in one SHA-256 pass. make_secret and matches both go
// through here, so a stored hash only matches input built in this same order.
Bytes sha256(const Bytes& salt, const Bytes& value) {
    Bytes in = salt;
    in.insert(in.end(), value.begin(), value.end());
    return qorvan::sha256(in);
}

}  // namespace

// Turns a PIN or PUK setting into its 8-byte padded form: "123456" becomes those six bytes
// followed by FF FF. A setting of 5 or 9 bytes throws.
Bytes pad8(const std::string& s) {
    Bytes b(s.begin(), s.end());
    if (b.size() < 6 || b.size() > 8)
        throw std::invalid_argument("PIN/PUK setting must be 6 to 8 bytes");
    b.resize(8, 0xFF);
    return b;
}

// Accepts 8 bytes made of at least six non-FF bytes followed only by FF. The bytes 31 32 33 34 35
// 36 FF FF pass; 31 FF 32 33 34 35 36 37 fails, because n stops at 1.
bool well_formed(const Bytes& v) {
    if (v.size() != 8) return false;
    std::size_t n = 0;
    while (n < 8 && v[n] != 0xFF) ++n;
    return n >= 6 && std::all_of(v.begin() + static_cast<long>(n), v.end(),
                                 [](std::uint8_t b) { return b == 0xFF; });
}

// Each secret gets its own 16 random salt bytes, so two equal PINs are stored as different hashes.
// The retry counter starts at its maximum.
PivState::Secret make_secret(const Bytes& padded, int max) {
    PivState::Secret s;
    s.salt = piv::random_bytes(16);
    s.hash = sha256(s.salt, padded);
    s.tries = s.max = max;
    return s;
}

// Recomputes the salted hash with the stored salt and compares the two in constant time.
bool matches(const PivState::Secret& s, const Bytes& padded) {
    return piv::equal_ct(sha256(s.salt, padded), s.hash);
}

}  // namespace piv_parts

using namespace piv_parts;

namespace {}  // namespace

// Every check throws before a PivState is built, so a bad setting never yields a half-made state.
// Apart from the secrets and the management key, only the discovery object is set here.
PivState PivState::factory(const PivSettings& settings) {
    if (settings.pin_tries < 1 || settings.pin_tries > 15 || settings.puk_tries < 1 ||
        settings.puk_tries > 15)
        throw std::invalid_argument("PIV retry counters must be 1 to 15");
    if (settings.management_key.size() != 24)
        throw std::invalid_argument("PIV management key must be 24 bytes");
    PivState s;
    s.pin = make_secret(pad8(settings.pin), settings.pin_tries);
    s.puk = make_secret(pad8(settings.puk), settings.puk_tries);
    s.management_key = settings.management_key;
    // Discovery object: the PIV AID and the PIN usage policy (PIV PIN only).
    s.objects[OBJ_DISCOVERY] = {0x4F, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00,
                                0x10, 0x00, 0x01, 0x00, 0x5F, 0x2F, 0x02, 0x40, 0x00};
    return s;
}

// Secrets are saved as salt, hash and counters, never as the plain PIN. Each key is written under
// its one-byte slot in hex, with its algorithm, both policies and its PKCS#8 DER.
nlohmann::json PivState::to_json() const {
    auto secret = [](const Secret& s) {
        return nlohmann::json{{"salt", qorvan::hex::encode(s.salt)},
                              {"hash", qorvan::hex::encode(s.hash)},
                              {"tries", s.tries},
                              {"max", s.max}};
    };
    nlohmann::json jkeys = nlohmann::json::object(), objs = nlohmann::json::object();
    for (const auto& [slot, k] : keys)
        jkeys[qorvan::hex::encode(Bytes{slot})] = {
            {"algorithm", k.key.algorithm()},
            {"pin_policy", k.pin_policy},
            {"bio_policy", k.bio_policy},
            {"private", qorvan::hex::encode(k.key.to_der())}};
    // Writes the id's bytes most significant first and drops leading zero bytes, so 0x5FC105
    // becomes "5fc105". The sh == 0 case keeps one byte even when the id is 0.
    for (const auto& [id, content] : objects) {
        Bytes idb;
        for (int sh = 16; sh >= 0; sh -= 8)
            if (id >> sh || !idb.empty() || sh == 0)
                idb.push_back(static_cast<std::uint8_t>(id >> sh));
        objs[qorvan::hex::encode(idb)] = qorvan::hex::encode(content);
    }
    return {{"pin", secret(pin)},
            {"puk", secret(puk)},
            {"management_key", qorvan::hex::encode(management_key)},
            {"keys", jkeys},
            {"objects", objs},
            {"cached_time", cached_time}};
}

// Every field is read with at(), which throws on a missing key. Together with the range checks
// below, a damaged state file throws instead of loading partly.
PivState PivState::from_json(const nlohmann::json& j) {
    auto secret = [](const nlohmann::json& o) {
        Secret s;
        s.salt = qorvan::hex::decode(o.at("salt").get<std::string>());
        s.hash = qorvan::hex::decode(o.at("hash").get<std::string>());
        s.tries = o.at("tries").get<int>();
        s.max = o.at("max").get<int>();
        // The hash must be 32 bytes, the size sha256 produces, and tries may range from 0 up to
        // max.
        if (s.hash.size() != 32 || s.max < 1 || s.max > 15 || s.tries < 0 || s.tries > s.max)
            throw std::invalid_argument("PIN state");
        return s;
    };
    PivState s;
    s.pin = secret(j.at("pin"));
    s.puk = secret(j.at("puk"));
    s.management_key = qorvan::hex::decode(j.at("management_key").get<std::string>());
    if (s.management_key.size() != 24) throw std::invalid_argument("management key");
    for (const auto& [slot, o] : j.at("keys").items()) {
        const Bytes sb = qorvan::hex::decode(slot);
        const auto algorithm = o.at("algorithm").get<std::uint8_t>();
        auto key = piv::SlotKey::from_der(algorithm,
                                          qorvan::hex::decode(o.at("private").get<std::string>()));
        const auto pp = o.at("pin_policy").get<std::uint8_t>(),
                   bp = o.at("bio_policy").get<std::uint8_t>();
        // A key entry must decode to exactly one byte naming a key slot, hold a DER key of its
        // stated algorithm, and have both policies in 0 to 3.
        if (sb.size() != 1 || !key_slot(sb[0]) || !key || pp > 3 || bp > 3)
            throw std::invalid_argument("key");
        s.keys.emplace(sb[0], Key{std::move(*key), pp, bp});
    }
    for (const auto& [id, content] : j.at("objects").items()) {
        const Bytes idb = qorvan::hex::decode(id);
        const Bytes value = qorvan::hex::decode(content.get<std::string>());
        // Object ids are limited to three bytes, the same bound get_data and put_data put on the
        // 5C value, and each object to kMaxObject bytes.
        if (idb.empty() || idb.size() > 3 || !known_object(object_id(idb)) ||
            value.size() > kMaxObject)
            throw std::invalid_argument("object");
        s.objects[object_id(idb)] = value;
    }
    s.cached_time = j.at("cached_time").get<std::uint8_t>();
    return s;
}

}  // namespace qz::sim
