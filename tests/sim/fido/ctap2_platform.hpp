// Test platform for the simulated CTAP2 authenticator: raw requests, PIN/UV auth protocol
// helpers, credentials and signature checks, shared by the authenticator's test files.
#pragma once

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "sim/fido/ctap2_authenticator.hpp"

namespace qz::sim {
namespace {

namespace cbor = qzfido2::cbor;
using Bytes = std::vector<std::uint8_t>;
using qzfido2::ctap2::PinProtocolV1;
using qzfido2::ctap2::PinProtocolV2;

// CTAP2 command bytes, each sent as the first byte of a request ahead of its CBOR parameters.
constexpr std::uint8_t MC = 0x01, GA = 0x02, INFO = 0x04, CLIENT_PIN = 0x06, RESET = 0x07,
                       NEXT = 0x08, SELECTION = 0x0B;

/// One answer: status byte and the decoded map (undefined when there was none).
struct Answer {
    // First byte of the authenticator's reply; 0 means success in every check these helpers make.
    std::uint8_t status;
    // Decoded from the bytes after the status; it stays default-constructed when the reply is the
    // status byte alone.
    cbor::Value body;
    // Looks up an integer key of the body map, as in r[1] for the key agreement key or r[2] for
    // the encrypted token.
    const cbor::Value& operator[](int key) const { return body.at(cbor::Value(key)); }
};

Bytes sha256(const std::string& s) {
    Bytes out(32);
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
    return out;
}

/// PIN padded as the platform does (no client-side checks, so bad PINs reach the key).
Bytes pad(const std::string& pin) {
    Bytes b(pin.begin(), pin.end());
    // Rounds the length up to a multiple of 16 with a floor of 64, zero-filled: a 4-byte PIN
    // becomes 64 bytes and a 70-byte PIN becomes 80 ((70 + 15) / 16 * 16).
    b.resize(std::max<std::size_t>(64, (b.size() + 15) / 16 * 16), 0);
    return b;
}

/// ECDSA P-256/SHA-256 verification of a DER signature with the point (x, y).
bool es256_verify(const Bytes& x, const Bytes& y, const Bytes& message, const Bytes& sig) {
    // Uncompressed SEC1 point: 0x04 followed by x and y, so 65 bytes for 32-byte coordinates.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    // The public key is built from parameters naming the P-256 group and carrying the encoded
    // point.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(pctx);
    EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // True only when a key was created and EVP_DigestVerify accepts the signature; any other
    // outcome, including a malformed DER signature, gives false.
    const bool ok =
        key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()) == 1;
    // Every object is released on both the success and the failure path before the result is
    // returned.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

/// Authenticator data fields of a makeCredential answer.
struct Attested {
    Bytes rp_id_hash;
    std::uint8_t flags;
    std::uint32_t counter;
    Bytes cred_id, x, y;
};

// Reads the WebAuthn authenticator data layout: 32-byte RP ID hash, flags byte, 4-byte big-endian
// counter, 16-byte AAGUID at 37..52, then the 2-byte credential ID length, the ID and the COSE
// key. It expects attested credential data to be present.
Attested parse_attested(const Bytes& ad) {
    Attested a;
    a.rp_id_hash.assign(ad.begin(), ad.begin() + 32);
    a.flags = ad[32];
    // Big-endian: bytes 00 00 01 02 give 258.
    a.counter = (ad[33] << 24) | (ad[34] << 16) | (ad[35] << 8) | ad[36];
    // The length sits right after the AAGUID; bytes 00 10 give a 16-byte credential ID starting at
    // offset 55.
    const std::size_t len = (ad[53] << 8) | ad[54];
    a.cred_id.assign(ad.begin() + 55, ad.begin() + 55 + long(len));
    auto cose = cbor::decode(std::span(ad).subspan(55 + len));
    // COSE EC2 labels -2 and -3 hold the x and y coordinates.
    a.x = cose.at(cbor::Value(-2)).as_bytes();
    a.y = cose.at(cbor::Value(-3)).as_bytes();
    return a;
}

class Platform {
public:
    explicit Platform(Ctap2Authenticator& a) : a_(a) {}

    Answer call(std::uint8_t cmd, const cbor::Map& params) {
        return raw(cmd, cbor::encode(cbor::Value(params)));
    }
    Answer call(std::uint8_t cmd) { return raw(cmd, {}); }
    // The status is out[0]; the body is decoded only when more than the status byte came back. An
    // empty reply makes at() throw.
    Answer raw(std::uint8_t cmd, const Bytes& body) {
        Bytes req{cmd};
        req.insert(req.end(), body.begin(), body.end());
        const Bytes out = a_.handle(req);
        Answer ans{out.at(0), {}};
        if (out.size() > 1) ans.body = cbor::decode(std::span(out).subspan(1));
        return ans;
    }

    PinProtocolV1::Encapsulation agree(const PinProtocolV1& p) {
        // clientPIN sub-command 2 fetches the authenticator's key agreement key. The failed check
        // is non-fatal, so the function still goes on to encapsulate.
        auto r = call(CLIENT_PIN, {{1, p.version()}, {2, 2}});
        EXPECT_EQ(r.status, 0);
        // Gives the platform's key agreement key and the shared secret used by every following
        // encrypt, authenticate and decrypt.
        return p.encapsulate(r[1]);
    }
    std::uint8_t set_pin(const PinProtocolV1& p, const std::string& pin) {
        // Each PIN operation runs a fresh agreement, so a secret never carries over between calls.
        auto e = agree(p);
        Bytes enc = p.encrypt(e.shared_secret, pad(pin));
        // Sub-command 3: the authentication covers the encrypted padded PIN alone.
        return call(CLIENT_PIN, {{1, p.version()},
                                 {2, 3},
                                 {3, e.key_agreement},
                                 {4, p.authenticate(e.shared_secret, enc)},
                                 {5, enc}})
            .status;
    }
    Bytes pin_hash_enc(const PinProtocolV1& p, std::span<const std::uint8_t> secret,
                       const std::string& pin) {
        // Keeps the first 16 bytes of SHA-256(pin) before encrypting them with the shared secret.
        Bytes h = sha256(pin);
        h.resize(16);
        return p.encrypt(secret, h);
    }
    std::uint8_t change_pin(const PinProtocolV1& p, const std::string& old_pin,
                            const std::string& new_pin) {
        auto e = agree(p);
        Bytes enc = p.encrypt(e.shared_secret, pad(new_pin));
        Bytes hash_enc = pin_hash_enc(p, e.shared_secret, old_pin);
        // For sub-command 4 the authentication covers the new encrypted PIN followed by the
        // encrypted hash of the old PIN.
        Bytes msg = enc;
        msg.insert(msg.end(), hash_enc.begin(), hash_enc.end());
        return call(CLIENT_PIN, {{1, p.version()},
                                 {2, 4},
                                 {3, e.key_agreement},
                                 {4, p.authenticate(e.shared_secret, msg)},
                                 {5, enc},
                                 {6, hash_enc}})
            .status;
    }
    /// Token through sub-command 5 (no permissions) or 9; status and token.
    std::pair<std::uint8_t, Bytes> token(const PinProtocolV1& p, const std::string& pin,
                                         std::optional<int> permissions = {},
                                         std::optional<std::string> rp = {}) {
        auto e = agree(p);
        cbor::Map m{{1, p.version()},
                    {2, permissions ? 9 : 5},
                    {3, e.key_agreement},
                    {6, pin_hash_enc(p, e.shared_secret, pin)}};
        // Key 9 carries the permissions and key 10 the RP ID. Each is added only when given, so
        // sub-command 5 requests carry neither.
        if (permissions) m.emplace_back(9, *permissions);
        if (rp) m.emplace_back(10, *rp);
        auto r = call(CLIENT_PIN, m);
        // On failure the token is empty and only the status is meaningful.
        if (r.status) return {r.status, {}};
        // The token comes back encrypted under key 2 and is decrypted with this exchange's shared
        // secret.
        return {0, p.decrypt(e.shared_secret, r[2].as_bytes())};
    }
    // Sub-command 1 with protocol 1 hard-coded; key 3 of the answer holds the retry count. The
    // status is not checked.
    int retries() { return int(call(CLIENT_PIN, {{1, 1}, {2, 1}})[3].as_int()); }

    Answer make_credential(const std::string& rp, const Bytes& user_id, bool rk, const Bytes& cdh,
                           cbor::Map extra = {}) {
        // Offers only algorithm -7 (ES256), which es256_verify can check.
        cbor::Map m{{1, cdh},
                    {2, cbor::Map{{"id", rp}, {"name", "RP " + rp}}},
                    {3, cbor::Map{{"id", user_id}, {"name", "user"}, {"displayName", "A User"}}},
                    {4, cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}}};
        // The rk option is sent only when requested; otherwise the options map is omitted
        // entirely.
        if (rk) m.emplace_back(7, cbor::Map{{"rk", true}});
        // Extra entries are appended after the standard ones and never replace them.
        for (auto& e : extra) m.emplace_back(std::move(e));
        return call(MC, m);
    }
    Answer get_assertion(const std::string& rp, const Bytes& cdh,
                         const std::vector<Bytes>& allow = {}, cbor::Map extra = {}) {
        cbor::Map m{{1, rp}, {2, cdh}};
        // The allow list goes under key 3 only when it is non-empty.
        if (!allow.empty()) {
            cbor::Array list;
            for (const auto& id : allow)
                list.push_back(cbor::Map{{"id", id}, {"type", "public-key"}});
            m.emplace_back(3, list);
        }
        for (auto& e : extra) m.emplace_back(std::move(e));
        return call(GA, m);
    }

private:
    // Held by reference, so the authenticator must outlive this Platform.
    Ctap2Authenticator& a_;
};

// Fixed 32-byte client data hash shared by the tests.
const Bytes CDH(32, 0xCD);

Ctap2Authenticator::Config config() {
    Ctap2Authenticator::Config c;
    c.reset_window_ms = 0;
    // A recognisable AAGUID that shows up at bytes 37..52 of the authenticator data.
    c.aaguid = Bytes(16, 0xAA);
    return c;
}

}  // namespace
}  // namespace qz::sim
