// A small CTAP2 authenticator played by the tests behind the simulated CTAPHID function:
// getInfo with chosen options, ClientPIN tokens (both protocols, permissions, legacy
// tokens), credential management over a list of credentials, and fingerprint enrollment
// over a list of templates. Every token it hands out replaces the previous one, as on a
// CTAP 2.1 key, and it checks every pinUvAuthParam, so a client that mixes tokens fails.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctaphid_function.hpp"
#include "sim/fido/fido_connection.hpp"
#include "utils/platform/definition.hpp"

namespace fido_test {

using qzfido2::Bytes;
using qzfido2::cbor::Value;
namespace cbor = qzfido2::cbor;

// A P-256 key pair of the authenticator (openssl genpkey).
inline const char* AUTH_PRIV = "c206a6d8ef43326b76aba3456972e854220d7e872654560be4af2227ee56dc12";
// The public point for AUTH_PRIV, returned in the ClientPIN key-agreement answer.
inline const char* AUTH_X = "45723136c197b3500d1748e52cc6351f07bef151a73f29c74103b372b4d83120";
inline const char* AUTH_Y = "f151212879f29527e6c6d3595cb9f689e2ffb2c6452612a455ab0c51e38afb2f";

/// One stored credential.
struct Cred {
    std::string rp_id;                     ///< RP ID
    std::optional<std::string> user_name;  ///< absent: the user entity has no "name"
    Bytes id;                              ///< credential ID
    cbor::Map extra_descriptor;            ///< further descriptor entries (e.g. "transports")
};

/// One enrolled template.
struct Template {
    Bytes id;                         ///< template ID
    std::optional<std::string> name;  ///< absent: no friendly name
};

/// The authenticator; its handle() is the CBOR handler of a CtaphidFunction.
class ScriptedAuthenticator {
public:
    // ---- configuration
    bool permissions = true;          ///< option "pinUvAuthToken"
    bool bio = true;                  ///< option "bioEnroll" and a fingerprint sensor
    std::string pin = "1234";         ///< the PIN (UTF-8)
    std::vector<Cred> creds;          ///< credentials, grouped by RP in this order
    std::vector<Template> templates;  ///< enrolled fingerprints
    int samples = 3;                  ///< samples of one enrollment

    // ---- what was seen
    struct PinRequest {
        int sub;                        ///< ClientPIN sub-command
        std::optional<uint64_t> perms;  ///< permissions asked
    };
    std::vector<PinRequest> pin_requests;  ///< token requests, in order
    std::vector<Bytes> requests;           ///< every CTAP2 request
    std::vector<Bytes> tokens;             ///< every token issued
    std::vector<Bytes> shared_secrets;     ///< every shared secret agreed

    // Holds the lock for the whole call, so each request sees consistent state. Byte 0 is the
    // command and the rest is CBOR. A one-byte request decodes as an empty Value.
    Bytes handle(const Bytes& req) {
        std::lock_guard lk(mu_);
        requests.push_back(req);
        Value m = req.size() > 1 ? cbor::decode(std::span<const uint8_t>(req).subspan(1)) : Value();
        switch (req.at(0)) {
        case 0x04: return ok(info());
        case 0x06: return client_pin(m);
        case 0x0A: return credman(m);
        // With bio off, every bio-enrollment request gets 0x01.
        case 0x09: return bio ? bio_enroll(m) : Bytes{0x01};
        // Clears the token, credentials and templates, but not the PIN, the recorded lists or an
        // enrollment in progress.
        case 0x07:
            token_.clear();
            creds.clear();
            templates.clear();
            return {0x00};
        default: return {0x01};
        }
    }

    /// The current token, empty when none.
    Bytes token() const { return token_; }

private:
    static Bytes ok(const Value& v) {
        Bytes out{0x00};
        cbor::encode_to(v, out);
        return out;
    }

    Value info() const {
        cbor::Map options{{Value("rk"), Value(true)},
                          {Value("clientPin"), Value(true)},
                          {Value("credMgmt"), Value(true)}};
        if (permissions) options.emplace_back(Value("pinUvAuthToken"), Value(true));
        // bioEnroll's value tells whether any template is stored.
        if (bio) options.emplace_back(Value("bioEnroll"), Value(!templates.empty()));
        // Key 6 lists PIN protocols 2 and 1.
        return cbor::Map{{1, cbor::Array{Value("FIDO_2_0"), Value("FIDO_2_1")}},
                         {3, Bytes(16, 0)},
                         {4, options},
                         {6, cbor::Array{Value(2), Value(1)}}};
    }

    std::shared_ptr<qzfido2::ctap2::PinProtocolV1> protocol(const Value& m, int key) const {
        // Reads the protocol number at key. 2 selects V2; any other value selects V1.
        if (m.at(key).as_int() == 2) return std::make_shared<qzfido2::ctap2::PinProtocolV2>();
        return std::make_shared<qzfido2::ctap2::PinProtocolV1>();
    }

    Bytes client_pin(const Value& m) {
        const int sub = static_cast<int>(m.at(2).as_int());
        auto p = protocol(m, 1);
        // Sub-command 2 answers with the authenticator's P-256 public key for key agreement.
        if (sub == 2)
            return ok(cbor::Map{{1, cbor::Map{{1, 2},
                                              {3, -25},
                                              {-1, 1},
                                              {-2, qzfido2::from_hex(AUTH_X)},
                                              {-3, qzfido2::from_hex(AUTH_Y)}}}});
        // Sub-command 1 always reports 8 retries.
        if (sub == 1) return ok(cbor::Map{{3, 8}});
        // Only sub-commands 5, 6 and 9 issue tokens. Any other gets 0x3E.
        if (sub != 5 && sub != 6 && sub != 9) return {0x3E};
        const Value* perms = m.find(9);
        // The permissions at key 9 are recorded. They are absent in the legacy request.
        pin_requests.push_back(
            {sub, perms ? std::optional<uint64_t>(perms->as_uint()) : std::nullopt});
        // ECDH between the platform key at key 3 and AUTH_PRIV gives the shared secret.
        auto agreed = p->encapsulate(m.at(3), qzfido2::from_hex(AUTH_PRIV));
        Bytes shared(agreed.shared_secret.begin(), agreed.shared_secret.end());
        shared_secrets.push_back(shared);
        // Token requests other than 6 check pinHashEnc at key 6. It is decrypted and compared with
        // the first 16 bytes of SHA-256 of the UTF-8 PIN. Sub-command 6 skips the check but needs
        // bio.
        if (sub != 6) {
            Bytes hash = p->decrypt(shared, m.at(6).as_bytes());
            Bytes want =
                qzfido2::sha256({reinterpret_cast<const uint8_t*>(pin.data()), pin.size()});
            want.resize(16);
            if (hash != want) return {0x31};
        } else if (!bio) {
            return {0x3F};
        }
        // 32 copies of 0xA0 plus the count issued so far, so the first token is all 0xA0 and the
        // second all 0xA1. It replaces token_, so any earlier token then fails check_auth.
        token_ = Bytes(32, static_cast<uint8_t>(0xA0 + tokens.size()));
        perms_ = perms ? perms->as_uint() : 0xFF;  // a legacy token carries every permission
        // Kept so that later requests must authenticate with the token's own protocol.
        protocol_ = static_cast<int>(m.at(1).as_int());
        tokens.push_back(token_);
        return ok(cbor::Map{{2, p->encrypt(shared, token_)}});
    }

    /// Checks pinUvAuthParam over `message` with the current token and permission `perm`.
    std::optional<Bytes> check_auth(const Value& m, int proto_key, int param_key,
                                    const Bytes& message, uint64_t perm) {
        // Returns 0x36 when there is no token or no param, 0x33 when the protocol differs or the
        // MAC doesn't match, and 0x40 when the permission bit is missing. It returns nullopt only
        // if every check passes.
        if (token_.empty() || !m.find(param_key)) return Bytes{0x36};
        if (m.at(proto_key).as_int() != protocol_) return Bytes{0x33};
        if (protocol(m, proto_key)->authenticate(token_, message) != m.at(param_key).as_bytes())
            return Bytes{0x33};
        if (!(perms_ & perm)) return Bytes{0x40};
        return std::nullopt;
    }

    // Distinct RP IDs in order of first appearance. For example, credentials of a, a and b give a,
    // b.
    std::vector<std::string> rps() const {
        std::vector<std::string> out;
        for (const auto& c : creds)
            if (std::find(out.begin(), out.end(), c.rp_id) == out.end()) out.push_back(c.rp_id);
        return out;
    }

    // The user id is always the single byte 1, and name appears only when set. Extra descriptor
    // entries follow id and type. Key 9 carries the total only when given.
    Value cred_answer(const Cred& c, std::optional<size_t> total) const {
        cbor::Map user{{Value("id"), Value(Bytes{1})}};
        if (c.user_name) user.emplace_back(Value("name"), Value(*c.user_name));
        cbor::Map descriptor{{Value("id"), Value(c.id)}, {Value("type"), Value("public-key")}};
        for (const auto& e : c.extra_descriptor) descriptor.push_back(e);
        cbor::Map out{{6, user}, {7, descriptor}, {8, cbor::Map{{1, 2}}}};
        if (total) out.emplace_back(9, *total);
        return out;
    }

    Bytes credman(const Value& m) {
        const int sub = static_cast<int>(m.at(1).as_int());
        // Sub-commands 3 and 5 hand out the next queued answer without authentication. An empty
        // queue gives 0x30.
        if (sub == 3 || sub == 5) {
            if (queue_.empty()) return {0x30};
            Value next = queue_.front();
            queue_.erase(queue_.begin());
            return ok(next);
        }
        // Any other sub-command abandons an enumeration in progress.
        queue_.clear();
        // The authenticated message is the sub-command byte followed by the encoded parameters at
        // key 2.
        Bytes message{static_cast<uint8_t>(sub)};
        if (const Value* p = m.find(2)) cbor::encode_to(*p, message);
        if (auto refusal = check_auth(m, 3, 4, message, 0x04)) return *refusal;
        // Key 2 is 25 minus the number of stored credentials.
        if (sub == 1) return ok(cbor::Map{{1, creds.size()}, {2, 25 - creds.size()}});
        if (sub == 2) {
            auto names = rps();
            if (names.empty()) return {0x2E};
            for (size_t i = 0; i < names.size(); ++i) {
                cbor::Map rp{{3, cbor::Map{{Value("id"), Value(names[i])}}},
                             {4, qzfido2::sha256({reinterpret_cast<const uint8_t*>(names[i].data()),
                                                  names[i].size()})}};
                // Only the first answer carries the total. With two RPs, the first answer has 5: 2
                // and the second waits for the next call.
                if (i == 0) rp.emplace_back(5, names.size());
                queue_.push_back(rp);
            }
        } else if (sub == 4) {
            // Parameter 1 is the RP ID hash, compared with SHA-256 of each credential's RP ID.
            const Bytes& hash = m.at(2).at(1).as_bytes();
            std::vector<const Cred*> of_rp;
            for (const auto& c : creds)
                if (qzfido2::sha256(
                        {reinterpret_cast<const uint8_t*>(c.rp_id.data()), c.rp_id.size()}) == hash)
                    of_rp.push_back(&c);
            if (of_rp.empty()) return {0x2E};
            for (size_t i = 0; i < of_rp.size(); ++i)
                queue_.push_back(cred_answer(*of_rp[i], i == 0 ? std::optional<size_t>(of_rp.size())
                                                               : std::nullopt));
        } else if (sub == 6) {
            // Only the id is matched here. Neither type nor extra entries are checked.
            const Bytes& id = m.at(2).at(2).at("id").as_bytes();
            auto it =
                std::find_if(creds.begin(), creds.end(), [&](const Cred& c) { return c.id == id; });
            if (it == creds.end()) return {0x2E};
            creds.erase(it);
            return {0x00};
        } else {
            return {0x3E};
        }
        // The first queued answer goes out now, and the rest wait for follow-up calls.
        Value first = queue_.front();
        queue_.erase(queue_.begin());
        return ok(first);
    }

    Bytes bio_enroll(const Value& m) {
        // A request with key 6 gets {1: 1} before any sub-command or token check. This is the path
        // getModality takes.
        if (m.find(6)) return ok(cbor::Map{{1, 1}});
        const int sub = static_cast<int>(m.at(2).as_int());
        // Sub-command 3 succeeds without a token.
        if (sub == 3) return {0x00};
        // Sub-command 7 reports samples at key 3.
        if (sub == 7) return ok(cbor::Map{{2, 1}, {3, samples}});
        // The authenticated message is the modality byte from key 1, the sub-command, then the
        // encoded parameters at key 3.
        Bytes message{static_cast<uint8_t>(m.at(1).as_int()), static_cast<uint8_t>(sub)};
        if (const Value* p = m.find(3)) cbor::encode_to(*p, message);
        if (auto refusal = check_auth(m, 4, 5, message, 0x08)) return *refusal;
        if (sub == 1) {
            // The next template id is the count plus 1, so with none stored it is 01.
            enrolling_ = Bytes{static_cast<uint8_t>(templates.size() + 1)};
            // Begin counts the first sample: with samples 3, 2 remain.
            remaining_ = samples - 1;
            return ok(cbor::Map{{4, *enrolling_}, {5, 0}, {6, remaining_}});
        }
        if (sub == 2) {
            // A next call for another id, or with no enrollment in progress, gets 0x02.
            if (!enrolling_ || m.at(3).at(1).as_bytes() != *enrolling_) return {0x02};
            // At zero the template is stored without a name and the enrollment ends.
            if (--remaining_ == 0) {
                templates.push_back({*enrolling_, std::nullopt});
                enrolling_.reset();
            }
            return ok(cbor::Map{{5, 0}, {6, remaining_}});
        }
        if (sub == 4) {
            // With no templates, enumeration gives 0x2C.
            if (templates.empty()) return {0x2C};
            cbor::Array infos;
            for (const auto& t : templates) {
                cbor::Map e{{1, t.id}};
                if (t.name) e.emplace_back(2, *t.name);
                infos.push_back(e);
            }
            return ok(cbor::Map{{7, infos}});
        }
        if (sub == 6) {
            const Bytes& id = m.at(3).at(1).as_bytes();
            auto it = std::find_if(templates.begin(), templates.end(),
                                   [&](const Template& t) { return t.id == id; });
            if (it == templates.end()) return {0x02};
            templates.erase(it);
            return {0x00};
        }
        return {0x3E};
    }

    // Taken by handle(), so every request's reads and writes of state happen under it.
    std::mutex mu_;
    Bytes token_;
    // Permission bits of the current token; 0xFF for a legacy token.
    uint64_t perms_ = 0;
    // The protocol the current token was issued under. check_auth rejects any other.
    int protocol_ = 0;
    std::vector<Value> queue_;        ///< answers of the enumeration in progress
    std::optional<Bytes> enrolling_;  ///< template being enrolled
    // Samples still needed for enrolling_.
    int remaining_ = 0;
};

}  // namespace fido_test
