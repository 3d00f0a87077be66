// Test fixtures: a scripted PIV card (answers what the test says and records what was
// sent) and a small software card on top of it that knows one PIN, one management key
// and signs with keys held in memory, so that commands can be followed end to end.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "qorvan/piv/piv.hpp"
#include "utils/codec/hex.hpp"

namespace piv_test {

using qorvan::Bytes;
namespace piv = qorvan::piv;

inline Bytes hex(std::string_view t) { return qorvan::hex::decode(t); }
inline std::string hex(std::span<const std::uint8_t> b) { return qorvan::hex::encode(b); }

/// An APDU channel whose answers a script gives; records every APDU sent (hex text).
class ScriptedCard : public qorvan::ApduChannel {
public:
    struct Answer {
        Bytes data;
        std::uint32_t sw = 0x9000;
    };
    /// Answers one APDU (raw bytes); default: 9000 without data.
    std::function<Answer(const Bytes& apdu)> script = [](const Bytes&) { return Answer{}; };
    std::vector<std::string> sent;  ///< every APDU, upper-case hex
    bool can_reset = true;          ///< reset_card() is supported
    int resets = 0;                 ///< reset_card() calls
    bool can_transact = true;       ///< begin_transaction() succeeds
    /// APDUs (hex) with "begin", "reset" and "end" where transactions and resets happened.
    std::vector<std::string> events;

    std::pair<Bytes, std::uint32_t> sendApdu(const std::string& text) override {
        sent.push_back(text);
        events.push_back(text);
        Answer a = script(qorvan::hex::decode(text));
        return {a.data, a.sw};
    }
    bool close() override { return true; }
    bool reset_card() override {
        if (!can_reset) return false;
        ++resets;
        events.push_back("reset");
        return true;
    }
    void begin_transaction() override {
        if (!can_transact) throw std::runtime_error("Could not get exclusive use of the card");
        events.push_back("begin");
    }
    void end_transaction() override { events.push_back("end"); }
    /// The APDUs sent with instruction `ins`.
    std::vector<std::string> with_ins(std::uint8_t ins) const {
        std::vector<std::string> out;
        const std::string h = hex(Bytes{ins});
        for (const auto& s : sent)
            if (s.substr(2, 2) == h) out.push_back(s);
        return out;
    }
};

inline const Bytes kManagementKey = hex("010203040506070801020304050607080102030405060708");
inline const std::string kPin = "123456";

/// A card in software: PIN, management key mutual authentication, key generation and
/// import (keys kept in memory), raw signing, data objects with chaining. Enough for the
/// commands' round trips; not a PIV implementation.
class SoftCard : public ScriptedCard {
public:
    SoftCard() {
        script = [this](const Bytes& apdu) { return process(apdu); };
    }
    std::map<std::uint8_t, qorvan::PKey> keys;  ///< slot → key pair
    std::map<std::string, Bytes> objects;       ///< object id hex → content
    bool pin_ok = false, mgm_ok = false;        ///< security state
    Bytes witness;                              ///< last witness (plain)
    std::function<Bytes(const Bytes&)> tamper;  ///< changes signatures when set

private:
    Bytes chained_;

    Answer process(const Bytes& a) {
        const std::uint8_t cla = a[0], ins = a[1], p1 = a[2], p2 = a[3];
        Bytes data = a.size() > 5 ? Bytes(a.begin() + 5, a.begin() + 5 + a[4]) : Bytes{};
        if (cla == 0x10) {
            chained_.insert(chained_.end(), data.begin(), data.end());
            return {};
        }
        data.insert(data.begin(), chained_.begin(), chained_.end());
        chained_.clear();
        switch (ins) {
        case piv::VERIFY:
            pin_ok = data == piv::pack_pin(kPin);
            return {{}, std::uint32_t(pin_ok ? 0x9000 : 0x63C2)};
        case piv::AUTHENTICATE: return authenticate(p1, p2, data);
        case piv::GENERATE_ASYMMETRIC: return generate(p2, data);
        case piv::IMPORT_KEY: return import(p1, p2, data);
        case piv::SET_MGMKEY: return {{}, std::uint32_t(mgm_ok ? 0x9000 : 0x6982)};
        case piv::PUT_DATA: {
            if (!mgm_ok) return {{}, 0x6982};
            auto f = piv::read_elements(data);
            if (f.at(1).value.empty())
                objects.erase(hex(f.at(0).value));
            else
                objects[hex(f.at(0).value)] = f.at(1).value;
            return {};
        }
        case piv::GET_DATA: {
            auto it = objects.find(hex(piv::unpack(0x5C, data)));
            if (it == objects.end()) return {{}, 0x6A82};
            return {piv::tlv(0x53, it->second), 0x9000};
        }
        default: return {{}, 0x6D00};
        }
    }

    Answer authenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
        auto inner = piv::read_dict(piv::unpack(0x7C, data));
        if (p2 == piv::CARD_MANAGEMENT) {
            if (inner.count(0x80) && inner[0x80].empty()) {
                witness = piv::random_bytes(8);
                return {
                    piv::tlv(0x7C, piv::tlv(0x80, piv::tdes_ecb(kManagementKey, witness, true))),
                    0x9000};
            }
            if (inner[0x80] != witness) return {{}, 0x6982};
            mgm_ok = true;
            return {
                piv::tlv(0x7C, piv::tlv(0x82, piv::tdes_ecb(kManagementKey, inner[0x81], true))),
                0x9000};
        }
        if (!pin_ok) return {{}, 0x6982};
        auto it = keys.find(p2);
        if (it == keys.end()) return {{}, 0x6A82};
        Bytes sig = raw_sign(it->second.get(), p1, inner.at(0x81));
        if (tamper) sig = tamper(sig);
        return {piv::tlv(0x7C, piv::tlv(0x82, sig)), 0x9000};
    }

    static Bytes raw_sign(EVP_PKEY* key, std::uint8_t algo, const Bytes& input) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::size_t n = 0;
        Bytes out;
        if (piv::is_rsa(algo)) {
            EVP_PKEY_decrypt_init(ctx);
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
            EVP_PKEY_decrypt(ctx, nullptr, &n, input.data(), input.size());
            out.resize(n);
            EVP_PKEY_decrypt(ctx, out.data(), &n, input.data(), input.size());
        } else {
            EVP_PKEY_sign_init(ctx);
            EVP_PKEY_sign(ctx, nullptr, &n, input.data(), input.size());
            out.resize(n);
            EVP_PKEY_sign(ctx, out.data(), &n, input.data(), input.size());
        }
        out.resize(n);
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    Answer generate(std::uint8_t slot, const Bytes& data) {
        if (!mgm_ok) return {{}, 0x6982};
        const std::uint8_t algo = piv::read_dict(piv::unpack(0xAC, data)).at(0x80).at(0);
        // One key pair per algorithm for the whole run: RSA generation is slow.
        static std::map<std::uint8_t, qorvan::PKey> made;
        if (!made.count(algo)) made[algo] = piv::dummy_key(algo);
        EVP_PKEY_up_ref(made[algo].get());
        keys[slot] = qorvan::PKey(made[algo].get());
        EVP_PKEY* k = keys[slot].get();
        Bytes body;
        if (piv::is_rsa(algo)) {
            body = piv::cat({piv::tlv(0x81, bn(k, OSSL_PKEY_PARAM_RSA_N)),
                             piv::tlv(0x82, bn(k, OSSL_PKEY_PARAM_RSA_E))});
        } else {
            Bytes point(200);
            std::size_t n = 0;
            EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                            &n);
            point.resize(n);
            body = piv::tlv(0x86, point);
        }
        return {piv::tlv(0x7F49, body), 0x9000};
    }

    Answer import(std::uint8_t, std::uint8_t, const Bytes&) {
        if (!mgm_ok) return {{}, 0x6982};
        return {};
    }

    static Bytes bn(EVP_PKEY* k, const char* name) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(k, name, &b);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
        BN_bn2bin(b, out.data());
        BN_free(b);
        return out;
    }
};

}  // namespace piv_test
