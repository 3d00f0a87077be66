// Attestation verification, qzfido2 against libfido2's fido_cred_verify, on packed (x5c,
// P-256), tpm (RSA AIK with RS1, P-256 credential) and fido-u2f statements made by the test
// builder. One operation starts from the raw authenticator data and the encoded statement
// (both sides parse them) and ends with the verdict.
//
// As a relying party sees them, every statement of a round is a different one, with a
// certificate of its own: that is the comparison that counts. The "same statement" cases
// verify one statement again and again, which is what qzfido2's cache of recently decoded
// certificates speeds up; comparing the two shows what the cache is worth.
//
// Before any timing both libraries must agree on every statement, and on a copy of each with
// a flipped signature byte (both refuse). The libraries take turns in short slices within
// every round and every round is kept; the ratio is printed in CPU time and wall time, with its spread.
// Usage: qzfido2_attestation_bench [STATEMENTS-PER-ROUND] [ROUNDS]
#include <fido.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qzfido2/attestation.hpp"
#include "rounds.hpp"
#include "statements.hpp"

namespace {

using namespace qzfido2::attestation::test;
namespace att = qzfido2::attestation;
using qzfido2::Bytes;

/// The inputs both libraries start from.
struct Input {
    std::string fmt;  ///< "packed", "tpm" or "fido-u2f"
    Bytes auth_data;  ///< raw authenticator data
    Bytes statement;  ///< the attStmt map, encoded
    Bytes cdh;        ///< client-data hash
};

Input input_of(const Built& b) {
    return {b.fmt, b.auth_data.raw, qzfido2::cbor::encode(b.statement), b.client_data_hash};
}

/// qzfido2's verdict: true when the statement verifies.
bool qz_verify(const Input& in) {
    try {
        const auto auth = qzfido2::ctap2::AuthenticatorData::parse(in.auth_data);
        const auto stmt = qzfido2::cbor::decode(in.statement);
        return !att::Attestation::for_type(in.fmt)->verify(stmt, auth, in.cdh).trust_path.empty();
    } catch (const att::InvalidAttestation&) { return false; }
}

/// libfido2's verdict: true when fido_cred_verify accepts the statement.
bool libfido2_verify(const Input& in) {
    fido_cred_t* cred = fido_cred_new();
    int rc = fido_cred_set_type(cred, COSE_ES256);
    if (rc == FIDO_OK) rc = fido_cred_set_fmt(cred, in.fmt.c_str());
    if (rc == FIDO_OK) rc = fido_cred_set_rp(cred, "example.org", nullptr);
    if (rc == FIDO_OK) rc = fido_cred_set_clientdata_hash(cred, in.cdh.data(), in.cdh.size());
    if (rc == FIDO_OK)
        rc = fido_cred_set_authdata_raw(cred, in.auth_data.data(), in.auth_data.size());
    if (rc == FIDO_OK) rc = fido_cred_set_attstmt(cred, in.statement.data(), in.statement.size());
    if (rc == FIDO_OK) rc = fido_cred_verify(cred);
    fido_cred_free(&cred);
    return rc == FIDO_OK;
}

/// A copy of `in` whose statement's signature has its last byte flipped.
Input tampered(const Input& in) {
    auto stmt = qzfido2::cbor::decode(in.statement);
    Bytes sig = stmt.at("sig").as_bytes();
    sig.back() ^= 0x01;
    stmt.set("sig", sig);
    Input out = in;
    out.statement = qzfido2::cbor::encode(stmt);
    return out;
}

/// Exits unless both libraries accept every input and refuse its tampered copy.
void check_verdicts(const std::string& name, const std::vector<Input>& inputs) {
    for (const auto& in : inputs) {
        const Input bad = tampered(in);
        if (!qz_verify(in) || !libfido2_verify(in) || qz_verify(bad) || libfido2_verify(bad)) {
            std::fprintf(stderr, "%s: the libraries' verdicts are not both right\n", name.c_str());
            std::exit(1);
        }
    }
}

/// One comparison: a round verifies every input once on each side.
void compare(const std::string& name, const std::vector<Input>& inputs, int rounds) {
    check_verdicts(name, inputs);
    size_t i = 0;
    auto next = [&]() -> const Input& { return inputs[i++ % inputs.size()]; };
    const int n = static_cast<int>(inputs.size());
    qz::bench::Versus v(
        name, rounds, n, [&] { qz_verify(next()); }, [&] { libfido2_verify(next()); });
    v.print();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (argc > 3 || n < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [STATEMENTS-PER-ROUND >= 1] [ROUNDS >= 1]\n", argv[0]);
        return 2;
    }
    fido_init(0);
    static const TestPki pki;
    // libfido2 checks TPM statements of the RS1 kind (an RSA AIK signing with SHA-1).
    TpmOpts tpm_opts;
    tpm_opts.alg = -65535;
    std::vector<Input> packed, tpm, u2f;
    // Each with a certificate of its own (a new serial), and more of them than qzfido2's cache
    // of recently decoded certificates holds (8), so that "all different" never hits it.
    const int distinct = std::max(n, 16);
    for (int i = 0; i < distinct; ++i) {
        packed.push_back(input_of(build_packed({}, pki)));
        tpm.push_back(input_of(build_tpm(tpm_opts, pki)));
        u2f.push_back(input_of(build_u2f({}, pki)));
    }
    compare("attestation packed x5c, all different", packed, rounds);
    compare("attestation tpm, all different", tpm, rounds);
    compare("attestation fido-u2f, all different", u2f, rounds);
    compare("attestation packed x5c, same statement", std::vector<Input>(n, packed[0]), rounds);
    compare("attestation tpm, same statement", std::vector<Input>(n, tpm[0]), rounds);
    compare("attestation fido-u2f, same statement", std::vector<Input>(n, u2f[0]), rounds);
    return 0;
}
