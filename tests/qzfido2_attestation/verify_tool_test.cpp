// qzfido2-verify: its one output line and exit status for verified, refused and bad command
// lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "statements.hpp"

namespace qzfido2::attestation::test {
namespace {

/// Runs qzfido2-verify with `args`; returns (exit status, standard output).
std::pair<int, std::string> run(const std::string& args) {
    // Standard error is discarded, so the expected output covers standard output only.
    const std::string cmd = std::string(QZFIDO2_VERIFY) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns a wait status; a run that did not exit normally is reported as -1.
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string object_arg(const Built& b) {
    return "--attestation-object " + websafe_encode(b.attestation_object());
}
std::string hash_arg(const Built& b) { return "--client-data-hash " + to_hex(b.client_data_hash); }

TEST(VerifyTool, VerifiedRefusedAndUsage) {
    // Static, so the test PKI is built once.
    static const TestPki pki;
    const Built packed = build_packed({}, pki);
    EXPECT_EQ(run(object_arg(packed) + " " + hash_arg(packed)),
              std::make_pair(0, std::string("verified packed BASIC 2\n")));

    // The object from a file; the client data as JSON (self attestation signed over its hash).
    const std::string json =
        R"({"type":"webauthn.create","challenge":"AAAA","origin":"https://example.org"})";
    PackedOpts self_opts;
    self_opts.self = true;
    Built self = build_packed(self_opts, pki);
    // Self attestation signs over the client data hash, so after replacing the hash with the
    // JSON's SHA-256 the signature must be recomputed over authData followed by that hash.
    self.client_data_hash = sha256(Bytes(json.begin(), json.end()));
    self.statement.set("sig", sign(shared_key(KeyType::P256, 1).get(),
                                   cat(self.auth_data.raw, self.client_data_hash)));
    const auto file =
        std::filesystem::temp_directory_path() / ("qz_attobj_" + std::to_string(::getpid()));
    // The "@" prefix below makes the tool read the object from this file, written with a trailing
    // newline.
    std::ofstream(file) << websafe_encode(self.attestation_object()) << "\n";
    EXPECT_EQ(run("--attestation-object @" + file.string() + " --client-data-json " +
                  websafe_encode(Bytes(json.begin(), json.end()))),
              std::make_pair(0, std::string("verified packed SELF 0\n")));
    std::filesystem::remove(file);

    const Built tpm = build_tpm({}, pki);
    EXPECT_EQ(run(object_arg(tpm) + " " + hash_arg(tpm)),
              std::make_pair(0, std::string("verified tpm ATT_CA 2\n")));

    Built other = packed;
    other.client_data_hash[0] ^= 1;
    // The object is the unmodified packed one; only the hash differs, so the signature check
    // refuses it with exit status 1.
    EXPECT_EQ(run(object_arg(packed) + " " + hash_arg(other)),
              std::make_pair(1, std::string("refused InvalidSignature: Signature does not verify "
                                            "with the attestation certificate key!\n")));
    Built custom = packed;
    custom.fmt = "x-custom";
    EXPECT_EQ(run(object_arg(custom) + " " + hash_arg(custom)),
              std::make_pair(1, std::string("refused UnsupportedType: Attestation format "
                                            "\"x-custom\" is not supported\n")));
    // An object that decodes but is not a valid attestation object is refused with status 1, not a
    // usage error.
    EXPECT_EQ(run("--attestation-object AAAA " + hash_arg(packed)).first, 1);

    // Each of these command lines must end with status 2 and print nothing: missing arguments, a
    // hash and JSON together, a hash that is not hex or is too short, an extra argument, or an
    // unreadable file.
    for (const std::string bad :
         {std::string(""), object_arg(packed), hash_arg(packed),
          object_arg(packed) + " " + hash_arg(packed) + " --client-data-json e30",
          object_arg(packed) + " --client-data-hash 00zz",
          object_arg(packed) + " --client-data-hash 00",
          object_arg(packed) + " " + hash_arg(packed) + " --extra",
          "--attestation-object @/nonexistent/file " + hash_arg(packed)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(bad), std::make_pair(2, std::string()));
    }
    // Help exits with status 0 and prints to standard output.
    const auto [rc, help] = run("--help");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(help.find("No network and no trust store"), std::string::npos);
}

}  // namespace
}  // namespace qzfido2::attestation::test
