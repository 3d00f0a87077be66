// The fixture and helpers of the simulated PIV application's tests: a key with its PIV
// application selected on the smart-card path, APDU builders, and public-key checks.
#pragma once

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/card/piv_keys.hpp"
#include "sim_test_util.hpp"
#include "utils/codec/tlv.hpp"

namespace qz::sim::piv_test {
using test::data_of;
using test::hex;
using test::sw_of;
using test::to_hex;
namespace fs = std::filesystem;

inline const Bytes kFactoryKey = hex("010203040506070801020304050607080102030405060708");

// A PIN as VERIFY carries it: the text's bytes padded with 0xFF to 8 bytes, so "123456" becomes 31
// 32 33 34 35 36 FF FF. A longer string is cut to its first 8 bytes by resize.
inline Bytes pin8(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.resize(8, 0xFF);
    return b;
}

// `a` is taken by value, so the result is built in that copy and the caller's bytes stay as they
// were.
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// BER-TLV encoding. A tag above 0xFF takes two bytes, high byte first, as with 7F49. A length
// below 0x80 is one byte. Below 0x100 it is 0x81 and one byte. Otherwise it is 0x82 and two bytes,
// so a 300-byte value gets 82 01 2C.
inline Bytes tlv(std::uint32_t tag, const Bytes& v) {
    Bytes out;
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag));
    if (v.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(v.size()));
    } else if (v.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(v.size()));
    }
    return cat(out, v);
}

/// Value of the first TLV with `tag` at the top level of `d` (empty when none has it).
inline Bytes value_of(const Bytes& d, std::uint32_t tag) {
    // Only the top level is scanned. A value inside a template such as 7C needs a second value_of
    // on the result, as authenticate() and the tests do.
    for (const auto& e : qorvan::read_tlvs(d))
        if (e.tag == tag) return e.value;
    return {};
}

/// A key with its PIV application selected on the smart-card path.
class Piv : public ::testing::Test {
protected:
    // Each test starts with the "full" profile, an empty file name and the PIV application already
    // selected.
    void SetUp() override { open("full"); }
    // A test may call this again to replace key_ with a fresh key of another profile or file; PIV
    // is selected on the new key before it returns.
    void open(const std::string& profile, const std::string& file = "") {
        key_ = std::make_shared<SimKey>(profile_by_name(profile), file, nullptr, nullptr);
        select();
    }
    // A fatal assertion in a void helper returns only from select(). The test is still marked
    // failed, but the caller goes on unless it checks.
    void select() { ASSERT_EQ(sw_of(raw(hex("00A4040005A000000308"))), 0x9000u); }
    Bytes raw(const Bytes& apdu) { return key_->process(Channel::Ccid, apdu); }
    /// One command with its data chained in 255-byte pieces and its answer gathered with
    /// GET RESPONSE: answer data + SW, as the host ends up with.
    Bytes send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
        std::size_t off = 0;
        while (data.size() - off > 255) {
            Bytes piece{0x10, ins, p1, p2, 0xFF};
            piece.insert(piece.end(), data.begin() + long(off), data.begin() + long(off + 255));
            const Bytes r = raw(piece);
            if (sw_of(r) != 0x9000) return r;
            off += 255;
        }
        // The last APDU has CLA 00. With no data left it carries a single 00, which asks for the
        // answer instead of giving a length.
        Bytes last{0x00, ins, p1, p2};
        if (data.size() > off) {
            last.push_back(static_cast<std::uint8_t>(data.size() - off));
            last.insert(last.end(), data.begin() + long(off), data.end());
        } else {
            last.push_back(0x00);
        }
        Bytes r = raw(last), all = data_of(r);
        // While SW1 is 0x61 (more data waiting), GET RESPONSE fetches the next part and appends
        // it. The 32-round cap ends the loop if the key never stops answering 61xx.
        for (int i = 0; i < 32 && (sw_of(r) >> 8) == 0x61; ++i) {
            r = raw(hex("00C0000000"));
            all = cat(all, data_of(r));
        }
        // The last status word is appended after all gathered data, so sw_of and data_of treat the
        // result like one plain answer.
        all.push_back(static_cast<std::uint8_t>(sw_of(r) >> 8));
        all.push_back(static_cast<std::uint8_t>(sw_of(r)));
        return all;
    }
    unsigned sw(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
        return sw_of(send(ins, p1, p2, data));
    }
    unsigned verify(const std::string& pin, std::uint8_t ref = 0x80) {
        return sw(0x20, 0x00, ref, pin8(pin));
    }
    /// Mutual authentication with the management key (witness, then challenge).
    unsigned authenticate(const Bytes& mgm = kFactoryKey) {
        // First round: an empty tag 80 inside 7C asks the key for a witness. Any status other than
        // 9000 ends the exchange with that status.
        const Bytes r = send(0x87, 0x03, 0x9B, hex("7C028000"));
        if (sw_of(r) != 0x9000) return sw_of(r);
        // The witness (tag 80 within 7C) is passed through tdes_block with the management key and
        // `false`. It goes back in tag 80, with the host's own challenge in tag 81.
        const Bytes witness =
            piv::tdes_block(mgm, value_of(value_of(data_of(r), 0x7C), 0x80), false);
        const Bytes challenge = hex("0011223344556677");
        const Bytes r2 =
            send(0x87, 0x03, 0x9B, tlv(0x7C, cat(tlv(0x80, witness), tlv(0x81, challenge))));
        if (sw_of(r2) != 0x9000) return sw_of(r2);
        // The key's answer to the challenge comes in tag 82 and must equal tdes_block of the
        // challenge with `true`. A proof that differs is reported as 6300, although the key itself
        // answered 9000.
        const Bytes proof = value_of(value_of(data_of(r2), 0x7C), 0x82);
        return proof == piv::tdes_block(mgm, challenge, true) ? 0x9000u : 0x6300u;
    }
    // GENERATE (INS 47) into `slot`. Template AC carries the algorithm in tag 80, and `policies`
    // are appended inside the same template, for example AA 01 02 in PinPoliciesGateSigning.
    Bytes generate(std::uint8_t slot, std::uint8_t algorithm, const Bytes& policies = {}) {
        return send(0x47, 0x00, slot, tlv(0xAC, cat(Bytes{0x80, 0x01, algorithm}, policies)));
    }
    // Algorithm in P1 and slot in P2. Inside 7C, an empty 82 asks for the result and 81 carries
    // the input; the signature comes back in 82 of 7C.
    Bytes sign(std::uint8_t slot, std::uint8_t algorithm, const Bytes& input) {
        return send(0x87, algorithm, slot, tlv(0x7C, cat(hex("8200"), tlv(0x81, input))));
    }
    std::shared_ptr<SimKey> key_;
};

// ---------------------------------------------------------------- public-key helpers

inline piv::Pkey public_key(std::uint8_t algorithm, const Bytes& answer) {
    // The generate answer holds the public key in template 7F49. For RSA it carries the modulus in
    // 81 and the exponent in 82; for EC it carries the point in 86.
    const Bytes t = value_of(answer, 0x7F49);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (algorithm == piv::algo::RSA1024 || algorithm == piv::algo::RSA2048) {
        const Bytes n = value_of(t, 0x81), e = value_of(t, 0x82);
        BIGNUM* bn_n = BN_bin2bn(n.data(), int(n.size()), nullptr);
        BIGNUM* bn_e = BN_bin2bn(e.data(), int(e.size()), nullptr);
        OSSL_PARAM params[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                               OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};
        // Native-endian integers for OSSL_PARAM_BN.
        Bytes ln(n.rbegin(), n.rend()), le(e.rbegin(), e.rend());
        // params only point into ln and le, so both vectors must live until EVP_PKEY_fromdata has
        // run.
        params[0].data = ln.data();
        params[0].data_size = ln.size();
        params[1].data = le.data();
        params[1].data_size = le.size();
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(ctx);
        // If the import fails, key stays null and the returned Pkey holds null; the tests catch
        // that with ASSERT_TRUE(pub).
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        BN_free(bn_n);
        BN_free(bn_e);
    } else {
        // Every algorithm that is not RSA is treated as EC: ECCP256 maps to P-256, and any other
        // value to P-384.
        Bytes point = value_of(t, 0x86);
        char group[16];
        std::snprintf(group, sizeof group, "%s",
                      algorithm == piv::algo::ECCP256 ? "P-256" : "P-384");
        OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_END};
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    return piv::Pkey(key);
}

/// Checks the card's answer to a signing request for `input` against the public key.
inline bool signature_valid(EVP_PKEY* pub, std::uint8_t algorithm, const Bytes& input,
                            const Bytes& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
    bool ok = false;
    if (algorithm == piv::algo::RSA1024 || algorithm == piv::algo::RSA2048) {
        // RSA: a raw public operation with no padding recovers the signed block. It must match
        // `input` in length and in every byte, so the card must have applied the raw private
        // operation to exactly that block.
        Bytes back(sig.size());
        std::size_t len = back.size();
        ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
             EVP_PKEY_verify_recover(ctx, back.data(), &len, sig.data(), sig.size()) == 1 &&
             len == input.size() && Bytes(back.begin(), back.begin() + long(len)) == input;
    } else {
        // EC: `input` is taken as the digest, and `sig` must be an ECDSA signature in the DER form
        // OpenSSL verifies.
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, sig.data(), sig.size(), input.data(), input.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

/// An input the raw RSA operation takes: PKCS#1 type 1 block of the modulus size.
inline Bytes rsa_block(std::size_t size) {
    // PKCS#1 type 1 layout: 00 01, then FF filler, a 00 separator and 32 payload bytes. For size
    // 128: b[2..94] are FF, b[95] is 00, and b[96..127] hold 96..127. The leading 00 keeps the
    // block below the modulus. Size must be at least 35.
    Bytes b(size, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[size - 33] = 0x00;
    for (std::size_t i = size - 32; i < size; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

}  // namespace qz::sim::piv_test
