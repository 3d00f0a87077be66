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
    const std::string cmd = std::string(QZFIDO2_VERIFY) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    // A tool killed by a signal yields -1, which matches no expected status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The object in URL-safe base64 and the hash in hex: the forms the tool reads by default.
std::string object_arg(const Built& b) {
    return "--attestation-object " + websafe_encode(b.attestation_object());
}
std::string hash_arg(const Built& b) { return "--client-data-hash " + to_hex(b.client_data_hash); }

TEST(VerifyTool, VerifiedRefusedAndUsage) {
    // The PKI is built once for all runs in this test.
    static const TestPki pki;
    const Built packed = build_packed({}, pki);
    // The output line is format, attestation type, then a number. Here that number equals the x5c
    // length: 2 for packed and tpm, 0 for self and none.
    EXPECT_EQ(run(object_arg(packed) + " " + hash_arg(packed)),
              std::make_pair(0, std::string("verified packed BASIC 2\n")));

    // The object from a file; the client data as JSON (self attestation signed over its hash).
    const std::string json =
        R"({"type":"webauthn.create","challenge":"AAAA","origin":"https://example.org"})";
    // build_packed signs over its fixed 0x5A hash. Once the hash becomes that of the JSON, "sig"
    // must be redone over authData ‖ new hash, or the tool refuses it.
    PackedOpts self_opts;
    self_opts.self = true;
    Built self = build_packed(self_opts, pki);
    self.client_data_hash = sha256(Bytes(json.begin(), json.end()));
    self.statement.set("sig", sign(shared_key(KeyType::P256, 1).get(),
                                   cat(self.auth_data.raw, self.client_data_hash)));
    const auto file =
        std::filesystem::temp_directory_path() / ("qz_attobj_" + std::to_string(::getpid()));
    // The temporary stream is flushed and closed at the end of this statement, before the tool
    // reads the file.
    std::ofstream(file) << websafe_encode(self.attestation_object()) << "\n";
    // "@" makes the tool read the object from a file. --client-data-json gives base64 JSON that
    // the tool hashes itself.
    EXPECT_EQ(run("--attestation-object @" + file.string() + " --client-data-json " +
                  websafe_encode(Bytes(json.begin(), json.end()))),
              std::make_pair(0, std::string("verified packed SELF 0\n")));
    std::filesystem::remove(file);

    const Built tpm = build_tpm({}, pki);
    EXPECT_EQ(run(object_arg(tpm) + " " + hash_arg(tpm)),
              std::make_pair(0, std::string("verified tpm ATT_CA 2\n")));

    // One flipped bit in the hash breaks the signature: a refusal, exit 1.
    Built other = packed;
    other.client_data_hash[0] ^= 1;
    EXPECT_EQ(run(object_arg(packed) + " " + hash_arg(other)),
              std::make_pair(1, std::string("refused InvalidSignature: Signature does not verify "
                                            "with the attestation certificate key!\n")));
    // Only fmt changes, so the refusal is for the format name, not the statement.
    Built custom = packed;
    custom.fmt = "x-custom";
    EXPECT_EQ(run(object_arg(custom) + " " + hash_arg(custom)),
              std::make_pair(1, std::string("refused UnsupportedType: Attestation format "
                                            "\"x-custom\" is not supported\n")));
    // "AAAA" decodes to three zero bytes. Input that is malformed but well-formed on the command
    // line is refused with exit 1, not 2.
    EXPECT_EQ(run("--attestation-object AAAA " + hash_arg(packed)).first, 1);

    // Command-line errors exit 2 with empty stdout. These are: a missing argument, both hash and
    // JSON, non-hex or 1-byte hash, an unknown option, and an unreadable object file.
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
    const auto [rc, help] = run("--help");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(help.find("No network and no trust store"), std::string::npos);
}

// What a relying party checks besides the statement: the RP ID hash and the flags; base64 in
// either alphabet; malformed fido2-cred input refused with a message.
TEST(VerifyTool, RelyingPartyChecks) {
    // The RP ID hash of "example.org", matched by --rp-id in the first case.
    const Bytes rp = sha256(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'});
    auto none = [&](uint8_t flags) {
        Built b{cbor::Map{}, ctap2::AuthenticatorData::create(rp, flags, 1), Bytes(32, 0x5A),
                "none"};
        return object_arg(b) + " " + hash_arg(b);
    };
    const std::string ok = "verified none NONE 0\n";
    struct Case {
        uint8_t flags;
        std::string options;
        std::string line;
    };
    // As the rows show, flag 0x01 is user-present and 0x04 user-verified. Flags are checked only
    // when an option asks for them, so 0x00 verifies without options.
    for (const Case& c : {
             Case{0x05, "--rp-id example.org --require-up --require-uv", ok},
             Case{0x00, "", ok},
             Case{0x05, "--rp-id example.com",
                  "refused InvalidData: the RP ID hash is not that of \"example.com\"\n"},
             Case{0x04, "--require-up", "refused InvalidData: the user-present flag is not set\n"},
             Case{0x01, "--require-up --require-uv",
                  "refused InvalidData: the user-verified flag is not set\n"},
         }) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(run(none(c.flags) + " " + c.options),
                  std::make_pair(c.line == ok ? 0 : 1, c.line));
    }

    // Standard base64, padded, reads as the URL-safe form does.
    static const TestPki pki;
    const Built packed = build_packed({}, pki);
    std::string standard = websafe_encode(packed.attestation_object());
    for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (standard.size() % 4) standard += '=';
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(run("--attestation-object " + standard + " " + hash_arg(packed)),
              std::make_pair(0, std::string("verified packed BASIC 2\n")));

    EXPECT_EQ(run("--version"), std::make_pair(0, std::string("qzfido2-verify 0.1.0\n")));
    // --fido2-cred takes no other argument, so adding the hash is a usage error.
    EXPECT_EQ(run("--fido2-cred " + hash_arg(packed)).first, 2);
    const auto file =
        std::filesystem::temp_directory_path() / ("qz_fido2cred_" + std::to_string(::getpid()));
    // Each input is a content error, exit 1: too few lines; a 3-byte hash where 32 are needed; and
    // a format fido2-cred cannot carry.
    for (const auto& [input, line] : std::vector<std::pair<std::string, std::string>>{
             {"AAAA\nexample.org\npacked\n",
              "refused InvalidData: fido2-cred input has 3 lines; expected 6 to 8\n"},
             {"AAAA\nexample.org\npacked\nAAAA\nAAAA\nAAAA\n",
              "refused InvalidData: the client data hash must be 32 bytes\n"},
             {websafe_encode(Bytes(32, 1)) + "\nexample.org\ntpm\n" +
                  websafe_encode(packed.auth_data.raw) + "\n" +
                  websafe_encode(packed.auth_data.credential_data->credential_id) + "\nAAAA\n",
              "refused InvalidData: fido2-cred's format cannot carry a \"tpm\" attestation "
              "statement\n"},
         }) {
        std::ofstream(file) << input;
        EXPECT_EQ(run("--fido2-cred < " + file.string()), std::make_pair(1, line));
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace qzfido2::attestation::test
