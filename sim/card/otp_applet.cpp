// The simulated key's OTP application. Command data layouts (all TLVs with one-byte tags):
//   PUT        00 09 00 slot  53 L hash type digits secret(L-2)  51 n name  [5C 01 touch]
//   DELETE     00 08 00 slot  51 n name
//   SET DEF.   00 E5 00 slot  51 n name
//   GET DEF.   00 E6 00 slot  -> type|hash digits touch name   (empty: no default)
//   LIST       00 17 00 slot  -> { 52 (1+n) type|hash name }*
//   SWAP       00 E7 00 00    swaps slots 0 and 1
//   RESET      00 07 00 00    empties every slot
//   CALCULATE  00 A2 P1 slot  54 L challenge  51 n name
//              HOTP/TOTP (P1 01) -> 76 05 digits t0 t1 t2 t3 (RFC 4226 dynamic truncation)
//              CR/static (P1 00) -> 55 (1+m) type|hash response(m)
//   LANGUAGE   00 A7 00 01    layout table (three-byte entries)
#include "sim/card/otp_applet.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sim/state/state_json.hpp"
#include "utils/codec/hex.hpp"
#include "utils/codec/tlv.hpp"

namespace qz::sim {
namespace {

// Status words of this applet; 6A84 answers a PUT that would make the slot's LIST reply too long.
constexpr std::uint16_t SW_OK = 0x9000;
constexpr std::uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr std::uint16_t SW_CONDITIONS = 0x6985;
constexpr std::uint16_t SW_BAD_DATA = 0x6A80;
constexpr std::uint16_t SW_NO_SPACE = 0x6A84;
constexpr std::uint16_t SW_BAD_P1P2 = 0x6A86;
constexpr std::uint16_t SW_NOT_FOUND = 0x6A88;
constexpr std::uint16_t SW_BAD_INS = 0x6D00;
constexpr std::uint16_t SW_BAD_CLA = 0x6E00;

constexpr std::uint8_t TAG_NAME = 0x51;
constexpr std::uint8_t TAG_NAME_LIST = 0x52;
constexpr std::uint8_t TAG_KEY = 0x53;
constexpr std::uint8_t TAG_CHALLENGE = 0x54;
constexpr std::uint8_t TAG_RESPONSE = 0x55;
constexpr std::uint8_t TAG_T_RESPONSE = 0x76;
constexpr std::uint8_t TAG_KEYDOWN = 0x5C;

// Type codes sit in the high nibble so that OR with the hash number (1 or 2) gives one byte, e.g.
// TOTP with SHA-256 is 0x22.
constexpr std::uint8_t TYPE_HOTP = 0x10;
constexpr std::uint8_t TYPE_TOTP = 0x20;
constexpr std::uint8_t TYPE_STATIC = 0x30;
constexpr std::uint8_t TYPE_CR = 0x40;

// The only slot numbers P2 may name; with_slot answers 6A86 for any other.
constexpr std::array<std::uint8_t, 3> SLOT_NUMBERS{0, 1, 240};
constexpr std::size_t MAX_CHALLENGE = 64;
// 128 layout entries of three bytes each.
constexpr std::size_t MAX_LAYOUT = 3 * 128;

/// The state file's form of the applet's bytes: lower-case hexadecimal text.
std::string to_hex(const Bytes& b) { return qorvan::hex::encode(b, qorvan::hex::Case::lower); }

/// One stored credential.
struct Credential {
    Bytes name;                 ///< credential name
    std::uint8_t type = 0;      ///< TYPE_* code (high nibble)
    std::uint8_t hash = 1;      ///< 1 SHA-1, 2 SHA-256
    std::uint8_t digits = 6;    ///< code length for HOTP/TOTP
    Bytes secret;               ///< HMAC key, or the static password
    bool touch = false;         ///< a touch is required before each calculation
    std::uint64_t counter = 0;  ///< HOTP moving factor, advanced by each calculation
};

/// One slot: its credentials in insertion order and its default credential's name.
struct Slot {
    std::vector<Credential> creds;      ///< stored credentials
    // When set, it names a credential in creds: load_slot checks this, and remove clears it when
    // that credential goes.
    std::optional<Bytes> default_name;  ///< name of the default credential, if any
};

/// A cursor over command data: one-byte-tag BER-TLVs in a fixed order.
class Reader {
public:
    // The reader keeps a reference, so the data must outlive it.
    explicit Reader(const Bytes& d) : d_(d) {}
    bool done() const { return pos_ == d_.size(); }
    /// Reads a TLV with `tag`; nullopt when the next element is something else or malformed.
    std::optional<Bytes> take(std::uint8_t tag) {
        try {
            // A TlvError thrown while reading the header becomes nullopt; pos_ moves only on a
            // matching tag, so a failed take leaves the cursor in place.
            const auto rest = std::span<const std::uint8_t>(d_).subspan(pos_);
            const qorvan::TlvHeader h = qorvan::read_tlv_header(rest);
            if (h.tag != tag) return std::nullopt;
            pos_ += h.size();
            // The value runs from the end of the header (h.head) to the end of the element
            // (h.size()).
            return Bytes(rest.begin() + static_cast<std::ptrdiff_t>(h.head),
                         rest.begin() + static_cast<std::ptrdiff_t>(h.size()));
        } catch (const qorvan::TlvError&) { return std::nullopt; }
    }
    /// Reads the OTP_KEY element, whose one length byte leaves out the leading hash byte
    /// (so not a BER-TLV the reader could take).
    std::optional<Bytes> take_key() {
        // Only a one-byte length below 0x80 is taken, and the element holds one byte more than it
        // says, e.g. 53 04 carries hash, type, digits and a two-byte secret.
        if (pos_ + 2 > d_.size() || d_[pos_] != TAG_KEY || d_[pos_ + 1] >= 0x80)
            return std::nullopt;
        std::size_t len = std::size_t(d_[pos_ + 1]) + 1;
        if (pos_ + 2 + len > d_.size()) return std::nullopt;
        Bytes v(d_.begin() + pos_ + 2, d_.begin() + pos_ + 2 + len);
        pos_ += 2 + len;
        return v;
    }

private:
    const Bytes& d_;
    std::size_t pos_ = 0;
};

// Any hash other than 2 uses SHA-1; stored credentials only ever hold 1 or 2.
const EVP_MD* digest_of(std::uint8_t hash) { return hash == 2 ? EVP_sha256() : EVP_sha1(); }

Bytes hmac(const Credential& c, const Bytes& msg) {
    // The buffer starts at the largest digest size and is cut to the real length: 20 bytes for
    // SHA-1, 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    HMAC(digest_of(c.hash), c.secret.data(), int(c.secret.size()), msg.data(), msg.size(),
         out.data(), &len);
    out.resize(len);
    return out;
}

Bytes be64(std::uint64_t v) {
    Bytes b(8);
    // Fills from the last byte backwards, giving the big-endian form, e.g. counter 1 gives 00 00
    // 00 00 00 00 00 01.
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = std::uint8_t(v);
    return b;
}

/// The four bytes RFC 4226 §5.3 dynamic truncation selects (top bit left for the host to mask).
Response truncated(const Credential& c, const Bytes& mac) {
    // The offset is the low nibble of the last MAC byte (0 to 15), so offset + 3 stays inside even
    // a 20-byte SHA-1 MAC; last byte 0x5A selects bytes 10 to 13.
    std::size_t off = mac.back() & 0x0F;
    return {{TAG_T_RESPONSE, 5, c.digits, mac[off], mac[off + 1], mac[off + 2], mac[off + 3]},
            SW_OK};
}

bool valid_type(std::uint8_t t) {
    return t == TYPE_HOTP || t == TYPE_TOTP || t == TYPE_STATIC || t == TYPE_CR;
}

/// The OTP application with its slots and layout table.
class OtpApplet final : public Applet {
public:
    // Starts with the three slots empty and no layout table.
    explicit OtpApplet(const OtpAppletConfig& cfg) : cfg_(cfg) { clear(); }

    std::string name() const override { return "otp"; }
    Bytes aid() const override { return {0xD1, 0x56, 0x00, 0x01, 0x32, 0x83, 0x26, 0x01, 0x01}; }

    Response process(const Apdu& a, KeyServices& key) override {
        if (a.cla != 0x00) return sw(SW_BAD_CLA);
        switch (a.ins) {
        case 0x09: return with_slot(a, [&](Slot& s) { return put(s, a, key); });
        case 0x08: return with_slot(a, [&](Slot& s) { return remove(s, a, key); });
        case 0xE5: return with_slot(a, [&](Slot& s) { return set_default(s, a, key); });
        case 0xE6: return with_slot(a, [&](Slot& s) { return get_default(s); });
        case 0x17:
            // In the short form configuration, LIST and RESET refuse an APDU that carries Le.
            if (cfg_.short_form && a.le >= 0) return sw(SW_WRONG_LENGTH);
            return with_slot(a, [&](Slot& s) { return list(s); });
        case 0xE7: return swap(key);
        case 0x07:
            if (cfg_.short_form && a.le >= 0) return sw(SW_WRONG_LENGTH);
            // RESET empties every slot but keeps the layout table.
            clear_slots();
            key.save();
            return {};
        case 0xA2: return with_slot(a, [&](Slot& s) { return calculate(s, a, key); });
        case 0xA7: return language(a, key);
        default: return sw(SW_BAD_INS);
        }
    }

    nlohmann::json save() const override {
        nlohmann::json slots = nlohmann::json::array();
        // std::map yields the slots in ascending number: 0, 1, 240.
        for (const auto& [num, slot] : slots_) {
            nlohmann::json creds = nlohmann::json::array();
            for (const auto& c : slot.creds)
                creds.push_back({{"name", to_hex(c.name)},
                                 {"type", c.type},
                                 {"hash", c.hash},
                                 {"digits", c.digits},
                                 {"secret", to_hex(c.secret)},
                                 {"touch", c.touch},
                                 {"counter", c.counter}});
            // A slot with no default writes JSON null, which load_slot reads back as no default.
            nlohmann::json def =
                slot.default_name ? nlohmann::json(to_hex(*slot.default_name)) : nlohmann::json();
            slots.push_back({{"slot", num}, {"default", def}, {"credentials", creds}});
        }
        return {{"slots", slots}, {"layout", to_hex(layout_)}};
    }

    void load(const nlohmann::json& state) override {
        namespace sj = state_json;
        // Clearing first and building into a separate map means a throw leaves the applet empty,
        // never partly loaded.
        clear();
        sj::object(state);
        // Slots the file does not mention stay empty.
        std::map<std::uint8_t, Slot> loaded = empty_slots();
        if (const auto* slots = sj::optional_array(state, "slots")) {
            for (std::size_t i = 0; i < slots->size(); ++i)
                sj::within("slots[" + std::to_string(i) + "]",
                           [&] { load_slot((*slots)[i], loaded); });
        }
        Bytes layout = sj::optional_hex(state, "layout", {});
        // The layout must be whole three-byte entries within MAX_LAYOUT; an empty layout passes.
        if (layout.size() % 3 || layout.size() > MAX_LAYOUT)
            throw sj::StateError("layout: not a layout table");
        slots_ = std::move(loaded);
        layout_ = std::move(layout);
    }

private:
    static Response sw(std::uint16_t s) { return {{}, s}; }

    static std::map<std::uint8_t, Slot> empty_slots() {
        std::map<std::uint8_t, Slot> m;
        for (auto n : SLOT_NUMBERS) m[n] = Slot{};
        return m;
    }

    void clear_slots() { slots_ = empty_slots(); }
    void clear() {
        clear_slots();
        layout_.clear();
    }

    static void load_slot(const nlohmann::json& js, std::map<std::uint8_t, Slot>& loaded) {
        namespace sj = state_json;
        sj::object(js);
        auto it = loaded.find(sj::required<std::uint8_t>(js, "slot"));
        if (it == loaded.end()) throw sj::StateError("slot: no such slot");
        // An entry is refused when an earlier entry has already put credentials into the same
        // slot.
        if (!it->second.creds.empty()) throw sj::StateError("slot: given twice");
        if (const auto* creds = sj::optional_array(js, "credentials"))
            for (std::size_t i = 0; i < creds->size(); ++i)
                it->second.creds.push_back(
                    sj::within("credentials[" + std::to_string(i) + "]",
                               [&] { return credential_from((*creds)[i]); }));
        auto def = js.find("default");
        if (def != js.end() && !def->is_null()) {
            // The default must name a credential listed in this same entry.
            it->second.default_name = sj::required_hex(js, "default");
            if (!find(it->second, *it->second.default_name))
                throw sj::StateError("default: no such credential");
        }
    }

    /// One stored credential; fields added after the first release ("touch", "counter")
    /// may be absent.
    static Credential credential_from(const nlohmann::json& j) {
        namespace sj = state_json;
        sj::object(j);
        Credential c;
        c.name = sj::required_hex(j, "name");
        c.type = sj::required<std::uint8_t>(j, "type");
        c.hash = sj::required<std::uint8_t>(j, "hash");
        c.digits = sj::optional<std::uint8_t>(j, "digits", 6);
        c.secret = sj::required_hex(j, "secret");
        c.touch = sj::optional(j, "touch", false);
        c.counter = sj::optional<std::uint64_t>(j, "counter", 0);
        // Type and hash are checked the same way parse_put checks them.
        if (!valid_type(c.type)) throw sj::StateError("type: not a credential type");
        if (c.hash != 1 && c.hash != 2) throw sj::StateError("hash: not a hash algorithm");
        if (c.name.empty()) throw sj::StateError("name: empty");
        if (c.secret.empty()) throw sj::StateError("secret: empty");
        return c;
    }

    template <typename F>
    Response with_slot(const Apdu& a, F&& f) {
        // P2 picks the slot.
        auto it = slots_.find(a.p2);
        if (it == slots_.end()) return sw(SW_BAD_P1P2);
        return f(it->second);
    }

    static Credential* find(Slot& s, const Bytes& name) {
        auto it = std::find_if(s.creds.begin(), s.creds.end(),
                               [&](const Credential& c) { return c.name == name; });
        return it == s.creds.end() ? nullptr : &*it;
    }

    // Counts three bytes per credential besides its name (tag 52, a one-byte length, the type|hash
    // byte), e.g. names "ab" and "xyz" give 5 + 6 = 11.
    std::size_t list_size(const Slot& s) const {
        std::size_t n = 0;
        for (const auto& c : s.creds) n += 3 + c.name.size();
        return n;
    }

    /// Parses a PUT data field into a credential; nullopt when malformed or out of range.
    std::optional<Credential> parse_put(const Bytes& data) const {
        Reader r(data);
        auto key = r.take_key();
        auto name = r.take(TAG_NAME);
        // The key element must come first, then the name, and carry hash, type, digits and at
        // least one secret byte.
        if (!key || !name || key->size() < 4) return std::nullopt;
        Credential c;
        c.hash = (*key)[0];
        c.type = (*key)[1];
        c.digits = (*key)[2];
        c.secret.assign(key->begin() + 3, key->end());
        c.name = *name;
        // The optional touch element must be last and exactly one byte; anything else after the
        // name fails the whole PUT.
        if (!r.done()) {
            auto touch = r.take(TAG_KEYDOWN);
            if (!touch || touch->size() != 1 || !r.done()) return std::nullopt;
            c.touch = (*touch)[0] != 0;
        }
        // Digits must be 6 or 8; name and secret limits come from the configuration.
        bool ok = valid_type(c.type) && (c.hash == 1 || c.hash == 2) &&
                  (c.digits == 6 || c.digits == 8) && !c.name.empty() &&
                  c.name.size() <= cfg_.max_name && c.secret.size() <= cfg_.max_secret;
        return ok ? std::optional(c) : std::nullopt;
    }

    Response put(Slot& s, const Apdu& a, KeyServices& key) {
        auto c = parse_put(a.data);
        if (!c) return sw(SW_BAD_DATA);
        // Working on a copy leaves the slot untouched when the LIST size check fails. A credential
        // with the same name is replaced in place, keeping its position, with the counter back to
        // zero.
        Slot next = s;
        if (Credential* old = find(next, c->name))
            *old = *c;
        else
            next.creds.push_back(*c);
        if (list_size(next) > cfg_.max_list_reply) return sw(SW_NO_SPACE);
        // The first credential put into a slot without a default becomes its default; later PUTs
        // keep it.
        if (!next.default_name) next.default_name = c->name;
        s = std::move(next);
        key.save();
        return {};
    }

    /// Reads the lone OTP_NAME element of a data field.
    static std::optional<Bytes> name_only(const Bytes& data) {
        Reader r(data);
        auto name = r.take(TAG_NAME);
        return name && r.done() ? name : std::nullopt;
    }

    Response remove(Slot& s, const Apdu& a, KeyServices& key) {
        auto name = name_only(a.data);
        if (!name) return sw(SW_BAD_DATA);
        auto it = std::find_if(s.creds.begin(), s.creds.end(),
                               [&](const Credential& c) { return c.name == *name; });
        if (it == s.creds.end()) return sw(SW_NOT_FOUND);
        s.creds.erase(it);
        // Deleting the default leaves the slot without one; no other credential takes its place.
        if (s.default_name == *name) s.default_name.reset();
        key.save();
        return {};
    }

    Response set_default(Slot& s, const Apdu& a, KeyServices& key) {
        auto name = name_only(a.data);
        if (!name) return sw(SW_BAD_DATA);
        if (!find(s, *name)) return sw(SW_NOT_FOUND);
        s.default_name = *name;
        key.save();
        return {};
    }

    Response get_default(Slot& s) {
        if (!s.default_name) return {};
        const Credential* c = find(s, *s.default_name);
        // A default name with no matching credential also answers empty data, as if no default
        // were set.
        if (!c) return {};
        // No TLV framing here: type|hash, digits, touch flag 0 or 1, then the name.
        Bytes out{std::uint8_t(c->type | c->hash), c->digits, std::uint8_t(c->touch ? 1 : 0)};
        out.insert(out.end(), c->name.begin(), c->name.end());
        return {out, SW_OK};
    }

    Response list(Slot& s) {
        Bytes out;
        for (const auto& c : s.creds) {
            Bytes entry{std::uint8_t(c.type | c.hash)};
            entry.insert(entry.end(), c.name.begin(), c.name.end());
            qorvan::append_tlv(out, TAG_NAME_LIST, entry);
        }
        return {out, SW_OK};
    }

    Response swap(KeyServices& key) {
        // Slots 0 and 1 always exist (empty_slots), so operator[] adds nothing; their credentials
        // and defaults swap, while slot 240 is untouched.
        std::swap(slots_[0], slots_[1]);
        key.save();
        return {};
    }

    Response calculate(Slot& s, const Apdu& a, KeyServices& key) {
        Reader r(a.data);
        auto challenge = r.take(TAG_CHALLENGE);
        auto name = r.take(TAG_NAME);
        // Exactly a challenge then a name. The challenge is required even for HOTP and static
        // credentials, whose results do not use it.
        if (!challenge || !name || !r.done()) return sw(SW_BAD_DATA);
        Credential* c = find(s, *name);
        if (!c) return sw(SW_NOT_FOUND);
        bool counter_based = c->type == TYPE_HOTP || c->type == TYPE_TOTP;
        // P1 must be 01 for HOTP and TOTP and 00 for challenge-response and static; a mismatch
        // answers 6A86.
        if (a.p1 != (counter_based ? 0x01 : 0x00)) return sw(SW_BAD_P1P2);
        // TOTP takes the eight-byte challenge as the HMAC message as it stands.
        if (c->type == TYPE_TOTP && challenge->size() != 8) return sw(SW_BAD_DATA);
        if (c->type == TYPE_CR && (challenge->empty() || challenge->size() > MAX_CHALLENGE))
            return sw(SW_BAD_DATA);
        // The touch is awaited only after every check passed, so a malformed request never waits
        // for the user.
        if (c->touch && !key.wait_for_touch()) return sw(SW_CONDITIONS);
        switch (c->type) {
        case TYPE_HOTP: {
            // The code uses the current counter, which then advances and is saved, e.g. a new
            // credential answers for counter 0 and keeps 1.
            Response out = truncated(*c, hmac(*c, be64(c->counter)));
            ++c->counter;
            key.save();
            return out;
        }
        case TYPE_TOTP: return truncated(*c, hmac(*c, *challenge));
        case TYPE_CR: return full(*c, hmac(*c, *challenge));
        // A static credential answers its stored secret itself.
        default: return full(*c, c->secret);
        }
    }

    static Response full(const Credential& c, const Bytes& body) {
        // The value starts with type|hash, e.g. challenge-response with SHA-1 gives 55 15 41
        // followed by the 20 MAC bytes.
        Bytes value{std::uint8_t(c.type | c.hash)};
        value.insert(value.end(), body.begin(), body.end());
        return {qorvan::encode_tlv(TAG_RESPONSE, value), SW_OK};
    }

    Response language(const Apdu& a, KeyServices& key) {
        if (a.p1 != 0x00 || a.p2 != 0x01) return sw(SW_BAD_P1P2);
        // The whole table is replaced and must be non-empty whole three-byte entries, at most 384
        // bytes.
        if (a.data.empty() || a.data.size() % 3 || a.data.size() > MAX_LAYOUT)
            return sw(SW_WRONG_LENGTH);
        layout_ = a.data;
        key.save();
        return {};
    }

    OtpAppletConfig cfg_;
    std::map<std::uint8_t, Slot> slots_;
    Bytes layout_;
};

}  // namespace

// Callers see only the Applet interface; the concrete class stays in the anonymous namespace.
std::unique_ptr<Applet> make_otp_applet(const OtpAppletConfig& config) {
    return std::make_unique<OtpApplet>(config);
}

}  // namespace qz::sim
