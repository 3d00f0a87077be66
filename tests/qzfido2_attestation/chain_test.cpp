// The chain check against `openssl verify -partial_chain -no_check_time` on a table of chains
// (CA flag, key usage, key types including Ed25519 issuers, MD5 and SHA-1 links, wrong
// signers), and its own edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "builder.hpp"
#include "qzfido2/attestation/base.hpp"

namespace qzfido2::attestation::test {
namespace {

/// "ok", or the error kind the chain check raises.
std::string check_chain(const std::vector<Bytes>& chain) {
    // Returns the error kind as a string so the table can compare our result and openssl's as
    // plain values.
    try {
        verify_x509_chain(chain);
        return "ok";
    } catch (const InvalidAttestation& e) { return e.kind(); }
}

void write_pem(const std::filesystem::path& path, const std::vector<Bytes>& certs) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    for (const Bytes& der : certs) PEM_write_X509(f, parse_cert(der).get());
    std::fclose(f);
}

/// True when `openssl verify` accepts the chain, its last certificate as the trust anchor.
bool openssl_accepts(const std::vector<Bytes>& chain, int auth_level) {
    // The directory name carries the process ID, so test processes running at the same time keep
    // separate files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qz_chain_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_pem(dir / "leaf.pem", {chain.front()});
    // With -partial_chain, openssl trusts the anchor file even when its certificate is not
    // self-signed.
    write_pem(dir / "anchor.pem", {chain.back()});
    std::string cmd = "openssl verify -partial_chain -no_check_time -auth_level " +
                      std::to_string(auth_level) + " -CAfile " + (dir / "anchor.pem").string();
    // Only a chain of three or more has certificates between leaf and anchor; they go in as
    // untrusted intermediates.
    if (chain.size() > 2) {
        write_pem(dir / "mid.pem", std::vector<Bytes>(chain.begin() + 1, chain.end() - 1));
        cmd += " -untrusted " + (dir / "mid.pem").string();
    }
    // Output is discarded; only the exit status counts.
    cmd += " " + (dir / "leaf.pem").string() + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return rc == 0;
}

/// Knobs of a three-certificate chain.
struct ChainOpts {
    KeyType root = KeyType::P256;                   ///< root key
    KeyType inter = KeyType::P256;                  ///< intermediate key
    CertSpec inter_spec = ca_spec("Intermediate");  ///< the intermediate
    const char* inter_digest = "SHA256";            ///< how the root signs the intermediate
    bool leaf_signed_by_stranger = false;           ///< the leaf's signature is another key's
};

// Builds leaf, intermediate and root, in that order, with each certificate signed by the next one
// unless the options say otherwise.
std::vector<Bytes> make_chain(const ChainOpts& o) {
    const Cert root = make_cert(ca_spec("Root"), shared_key(o.root, 20));
    CertSpec inter_spec = o.inter_spec;
    inter_spec.digest = o.inter_digest;
    const Cert inter = make_cert(inter_spec, shared_key(o.inter, 21), &root);
    CertSpec leaf_spec;
    leaf_spec.subject = {{"CN", "Leaf"}};
    leaf_spec.ca = false;
    // The signer keeps the intermediate's certificate but may take a different key of the same
    // type, so the leaf names the right issuer yet its signature fails.
    const Cert signer{inter.der, o.leaf_signed_by_stranger ? shared_key(o.inter, 22) : inter.key};
    const Cert leaf = make_cert(leaf_spec, shared_key(KeyType::P256, 23), &signer);
    return {leaf.der, inter.der, root.der};
}

// Each row is checked twice: the kind our chain check raises, and whether openssl verify accepts
// the same chain, which must match "ok".
TEST(Chain, AgreesWithOpensslVerify) {
    struct Row {
        const char* name;
        std::function<void(ChainOpts&)> opts;
        std::string expected;
        int auth_level = 0;  ///< 1 where the row is about a weak digest
    };
    const std::vector<Row> table{
        {"P-256", {}, "ok"},
        {"RSA root, P-384 intermediate",
         [](ChainOpts& o) { o.root = KeyType::RSA2048, o.inter = KeyType::P384; }, "ok"},
        {"Ed25519 intermediate", [](ChainOpts& o) { o.inter = KeyType::ED25519; }, "ok"},
        {"Ed25519 root and intermediate", [](ChainOpts& o) { o.root = o.inter = KeyType::ED25519; },
         "ok"},
        {"Ed25519 issuer, wrong signature",
         [](ChainOpts& o) { o.inter = KeyType::ED25519, o.leaf_signed_by_stranger = true; },
         "InvalidSignature"},
        {"EC issuer, wrong signature", [](ChainOpts& o) { o.leaf_signed_by_stranger = true; },
         "InvalidSignature"},
        {"RSA issuer, SHA-1 link (kept: TPMs and U2F keys use it)",
         [](ChainOpts& o) { o.root = KeyType::RSA2048, o.inter_digest = "SHA1"; }, "ok"},
        {"RSA issuer, MD5 link",
         [](ChainOpts& o) { o.root = KeyType::RSA2048, o.inter_digest = "MD5"; }, "InvalidData", 1},
        {"intermediate without Basic Constraints", [](ChainOpts& o) { o.inter_spec.ca.reset(); },
         "InvalidData"},
        {"intermediate with CA false", [](ChainOpts& o) { o.inter_spec.ca = false; },
         "InvalidData"},
        {"intermediate key usage without keyCertSign",
         [](ChainOpts& o) { o.inter_spec.key_usage = "critical,digitalSignature"; }, "InvalidData"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ChainOpts o;
        // The first row leaves the options at their defaults, so `opts` may be empty.
        if (row.opts) row.opts(o);
        const auto chain = make_chain(o);
        EXPECT_EQ(check_chain(chain), row.expected);
        // At auth level 0 openssl still accepts the SHA-1 link; only the MD5 row raises the level
        // so openssl refuses it too.
        EXPECT_EQ(openssl_accepts(chain, row.auth_level), row.expected == "ok");
    }
}

TEST(Chain, EdgeCases) {
    const auto chain = make_chain({});
    EXPECT_EQ(check_chain({chain[0]}), "ok");  // one certificate: nothing to check
    EXPECT_EQ(check_chain({}), "ok");
    EXPECT_EQ(check_chain({chain[2], chain[1], chain[0]}), "InvalidSignature");  // root first
    EXPECT_EQ(check_chain({chain[0], chain[2]}), "InvalidSignature");            // a link left out
    // Two bytes that are not a certificate must fail as bad data before any signature is checked.
    EXPECT_EQ(check_chain({chain[0], Bytes{0x30, 0x00}}), "InvalidData");
}

// The base leaf must pass; each row changes one property, and the common check must throw
// InvalidData with that row's exact message.
TEST(CommonCertChecks, VersionAndBasicConstraints) {
    CertSpec leaf;
    leaf.subject = {{"CN", "x"}};
    leaf.ca = false;
    EXPECT_NO_THROW(validate_cert_common(make_cert(leaf, shared_key(KeyType::P256)).der));
    struct Row {
        std::function<void(CertSpec&)> change;
        const char* message;
    };
    for (const Row& row : std::vector<Row>{
             {[](CertSpec& s) { s.version = X509_VERSION_1; },
              "Attestation certificate must use version 3!"},
             {[](CertSpec& s) { s.ca.reset(); },
              "Attestation certificate must have Basic Constraints!"},
             {[](CertSpec& s) { s.ca = true; }, "Attestation certificate must have CA=false!"}}) {
        CertSpec s = leaf;
        row.change(s);
        try {
            validate_cert_common(make_cert(s, shared_key(KeyType::P256)).der);
            // Reached only when validation did not throw; the expected message is reported as the
            // failure.
            ADD_FAILURE() << row.message;
        } catch (const InvalidData& e) { EXPECT_STREQ(e.what(), row.message); }
    }
}

}  // namespace
}  // namespace qzfido2::attestation::test
