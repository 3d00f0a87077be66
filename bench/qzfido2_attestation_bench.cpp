// Attestation verification, qzfido2 against libfido2's fido_cred_verify, on the same packed
// (x5c, P-256) and tpm (RSA AIK with RS1, P-256 credential) statements made by the test builder. One
// operation starts from the raw authenticator data and the encoded statement (both sides
// parse them) and ends with the verdict. Rounds alternate between the libraries; the best
// round of each counts. Prints per-operation times and the ratio qzfido2 / libfido2 (target:
// at most 1.0; timings are only printed, never a failure).
// Usage: qzfido2_attestation_bench [ITERATIONS-PER-ROUND] [ROUNDS]
#include <fido.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qzfido2/attestation.hpp"
#include "statements.hpp"

namespace {

using namespace qzfido2::attestation::test;
namespace att = qzfido2::attestation;
using qzfido2::Bytes;
using Clock = std::chrono::steady_clock;

/// The inputs both libraries start from.
struct Input {
    std::string fmt;  ///< "packed" or "tpm"
    Bytes auth_data;  ///< raw authenticator data
    Bytes statement;  ///< the attStmt map, encoded
    Bytes cdh;        ///< client-data hash
};

Input input_of(const Built& b) {
    return {b.fmt, b.auth_data.raw, qzfido2::cbor::encode(b.statement), b.client_data_hash};
}

bool qz_verify(const Input& in) {
    const auto auth = qzfido2::ctap2::AuthenticatorData::parse(in.auth_data);
    const auto stmt = qzfido2::cbor::decode(in.statement);
    const auto r = att::Attestation::for_type(in.fmt)->verify(stmt, auth, in.cdh);
    return !r.trust_path.empty();
}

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

/// Best seconds per operation over `rounds` rounds of `n` operations, rounds interleaved;
/// operation i uses inputs[i % size].
std::pair<double, double> race(const std::vector<Input>& inputs, int n, int rounds) {
    double best_qz = 1e9, best_fido = 1e9;
    auto time = [&](const std::function<bool(const Input&)>& f) {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            if (!f(inputs[static_cast<size_t>(i) % inputs.size()])) {
                std::fprintf(stderr, "verification failed\n");
                std::exit(1);
            }
        return std::chrono::duration<double>(Clock::now() - t0).count() / n;
    };
    for (int r = 0; r < rounds; ++r) {
        best_qz = std::min(best_qz, time(qz_verify));
        best_fido = std::min(best_fido, time(libfido2_verify));
    }
    return {best_qz, best_fido};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (argc > 3 || n < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [ITERATIONS-PER-ROUND >= 1] [ROUNDS >= 1]\n", argv[0]);
        return 2;
    }
    fido_init(0);
    static const TestPki pki;
    // libfido2 checks TPM statements of the RS1 kind (an RSA AIK signing with SHA-1).
    TpmOpts tpm_opts;
    tpm_opts.alg = -65535;
    // The same statement again and again (what a relying party sees for one authenticator
    // model: a batch certificate is shared by at least 100,000 keys), and 16 statements with
    // 16 different certificates in turn (every certificate decoded afresh).
    std::vector<std::pair<std::string, std::vector<Input>>> cases{
        {"packed x5c", {input_of(build_packed({}, pki))}},
        {"tpm", {input_of(build_tpm(tpm_opts, pki))}}};
    std::vector<Input> packed_cold, tpm_cold;
    for (int i = 0; i < 16; ++i) {
        packed_cold.push_back(input_of(build_packed({}, pki)));  // a new serial each time
        tpm_cold.push_back(input_of(build_tpm(tpm_opts, pki)));
    }
    cases.emplace_back("packed x5c, 16 certificates", packed_cold);
    cases.emplace_back("tpm, 16 certificates", tpm_cold);
    for (const auto& [name, inputs] : cases) {
        const auto [qz, fido] = race(inputs, n, rounds);
        const double ratio = qz / fido;
        std::printf("%-28s qzfido2 %8.1f us  libfido2 %8.1f us  ratio %.2f%s\n", name.c_str(),
                    qz * 1e6, fido * 1e6, ratio, ratio <= 1.0 ? "" : "  (above 1.0)");
    }
    return 0;
}
