// The WebAuthn Level 3 specification's own attestation test vectors (§16): every statement
// verifies, through the library (format check, then the certificate path) and through
// qzfido2-verify, with the attestation type the vector names.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "qzfido2/attestation.hpp"
#include "qzfido2/utils.hpp"

namespace qzfido2::attestation::test {
namespace {

/// One vector file: "name: value" lines.
std::map<std::string, std::string> read_vector(const std::filesystem::path& file) {
    // Each line splits at its first ": ". Lines without one are skipped, a repeated name keeps its
    // last value, and an unreadable file gives an empty map.
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (const auto colon = line.find(": "); colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 2);
    return out;
}

std::vector<std::filesystem::path> vector_files() {
    std::vector<std::filesystem::path> files;
    // directory_iterator throws if the directory is missing. Sorting gives a stable order for the
    // trace output.
    for (const auto& e : std::filesystem::directory_iterator(QZ_WEBAUTHN_VECTORS))
        if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

/// "VALID FMT TYPE" in the vectors' words ("attca", "anonca", "basic", ...).
std::string expected_type(const std::string& word) {
    // Two vector words map to names with an underscore; the rest are only upper-cased, e.g.
    // "basic" → "BASIC".
    if (word == "attca") return "ATT_CA";
    if (word == "anonca") return "ANON_CA";
    std::string t = word;
    std::transform(t.begin(), t.end(), t.begin(), ::toupper);
    return t;
}

TEST(WebAuthnVectors, EveryStatementVerifies) {
    const auto files = vector_files();
    // Adding or removing a vector file needs this count updated.
    ASSERT_EQ(files.size(), 11u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto v = read_vector(file);
        // operator[] inserts "" for an absent key, so a vector without "expected" fails the VALID
        // assertion, not a lookup.
        std::istringstream expected(v["expected"]);
        std::string valid, fmt, type;
        expected >> valid >> fmt >> type;
        ASSERT_EQ(valid, "VALID");
        const Bytes hash = from_hex(v["client_data_hash_hex"]);
        // client_data_json is optional; when present, its SHA-256 must equal the given hash.
        if (v.count("client_data_json")) {
            const std::string& json = v["client_data_json"];
            EXPECT_EQ(sha256(Bytes(json.begin(), json.end())), hash);
        }
        std::string got;
        // Failures become text compared with the expected type, so the message is printed and the
        // loop moves to the next vector.
        try {
            const auto obj =
                ctap2::AttestationObject::parse(websafe_decode(v["attestation_object_b64url"]));
            EXPECT_EQ(obj.fmt, fmt);
            // The format check comes first, then the certificate path it returns. A chain failure
            // throws and lands in the handlers below.
            const auto result =
                Attestation::for_type(obj.fmt)->verify(obj.att_statement, obj.auth_data, hash);
            verify_x509_chain(result.trust_path);
            got = to_string(result.attestation_type);
        } catch (const InvalidAttestation& e) {
            got = std::string(e.kind()) + ": " + e.what();
        } catch (const std::exception& e) { got = e.what(); }
        EXPECT_EQ(got, expected_type(type));
    }
}

TEST(WebAuthnVectors, VerifyToolAcceptsEach) {
    for (const auto& file : vector_files()) {
        SCOPED_TRACE(file.filename().string());
        auto v = read_vector(file);
        // Values go to the shell unquoted. Standard error is merged so a failure shows the tool's
        // message.
        const std::string cmd = std::string(QZFIDO2_VERIFY) + " --attestation-object " +
                                v["attestation_object_b64url"] + " --client-data-hash " +
                                v["client_data_hash_hex"] + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int status = pclose(p);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
        // rfind at position 0 is a prefix test: the output must begin with "verified ".
        EXPECT_EQ(out.rfind("verified ", 0), 0u) << out;
    }
}

}  // namespace
}  // namespace qzfido2::attestation::test
