// The chain check against `openssl verify -partial_chain -no_check_time` on a table of chains
// (CA flag, key usage, key types including Ed25519 issuers, MD5 and SHA-1 links, wrong
// signers, path length constraints, issuer names, critical extensions, a TPM maker's
// intermediate), both ways, and its own rules: order, path length, messages.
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
    const auto dir =
        std::filesystem::temp_directory_path() / ("qz_chain_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_pem(dir / "leaf.pem", {chain.front()});
    write_pem(dir / "anchor.pem", {chain.back()});
    std::string cmd = "openssl verify -partial_chain -no_check_time -auth_level " +
                      std::to_string(auth_level) + " -CAfile " + (dir / "anchor.pem").string();
    if (chain.size() > 2) {
        write_pem(dir / "mid.pem", std::vector<Bytes>(chain.begin() + 1, chain.end() - 1));
        cmd += " -untrusted " + (dir / "mid.pem").string();
    }
    cmd += " " + (dir / "leaf.pem").string() + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return rc == 0;
}

/// Knobs of a three-certificate chain.
struct ChainOpts {
    KeyType root = KeyType::P256;                   ///< root key
    KeyType inter = KeyType::P256;                  ///< intermediate key
    CertSpec root_spec = ca_spec("Root");           ///< the root
    CertSpec inter_spec = ca_spec("Intermediate");  ///< the intermediate
    const char* inter_digest = "SHA256";            ///< how the root signs the intermediate
    bool leaf_signed_by_stranger = false;           ///< the leaf's signature is another key's
    CertSpec leaf_spec = [] {                       ///< the leaf
        CertSpec s;
        s.subject = {{"CN", "Leaf"}};
        s.ca = false;
        return s;
    }();
};

std::vector<Bytes> make_chain(const ChainOpts& o) {
    const Cert root = make_cert(o.root_spec, shared_key(o.root, 20));
    CertSpec inter_spec = o.inter_spec;
    inter_spec.digest = o.inter_digest;
    const Cert inter = make_cert(inter_spec, shared_key(o.inter, 21), &root);
    const Cert signer{inter.der, o.leaf_signed_by_stranger ? shared_key(o.inter, 22) : inter.key};
    const Cert leaf = make_cert(o.leaf_spec, shared_key(KeyType::P256, 23), &signer);
    return {leaf.der, inter.der, root.der};
}

/// A valid path of `length` certificates: a leaf under length - 1 distinct CAs.
std::vector<Bytes> long_chain(size_t length) {
    std::vector<Cert> cas{make_cert(ca_spec("CA 0"), shared_key(KeyType::P256, 30))};
    for (size_t i = 1; i + 1 < length; ++i)
        cas.push_back(make_cert(ca_spec("CA " + std::to_string(i)),
                                shared_key(KeyType::P256, 30 + static_cast<int>(i)), &cas.back()));
    CertSpec leaf;
    leaf.subject = {{"CN", "Leaf"}};
    leaf.ca = false;
    std::vector<Bytes> chain{make_cert(leaf, shared_key(KeyType::P256, 23), &cas.back()).der};
    for (auto it = cas.rbegin(); it != cas.rend(); ++it) chain.push_back(it->der);
    return chain;
}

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
        // What X.509 path validation checks beyond signatures.
        {"root pathLenConstraint 0 above an intermediate",
         [](ChainOpts& o) { o.root_spec.path_len = 0; }, "InvalidData"},
        {"root pathLenConstraint 1", [](ChainOpts& o) { o.root_spec.path_len = 1; }, "ok"},
        {"intermediate pathLenConstraint 0", [](ChainOpts& o) { o.inter_spec.path_len = 0; }, "ok"},
        {"leaf issuer name is not the intermediate's subject",
         [](ChainOpts& o) {
             o.leaf_spec.issuer_name = {{"CN", "Someone Else"}};
         },
         "InvalidSignature"},
        {"unknown critical extension in the intermediate",
         [](ChainOpts& o) {
             o.inter_spec.raw.emplace_back("1.3.6.1.4.1.55555.1", Bytes{5, 0}, true);
         },
         "InvalidData"},
        {"unknown critical extension in the leaf",
         [](ChainOpts& o) {
             o.leaf_spec.raw.emplace_back("1.3.6.1.4.1.55555.1", Bytes{5, 0}, true);
         },
         "InvalidData"},
        {"unknown extension, not critical",
         [](ChainOpts& o) {
             o.inter_spec.raw.emplace_back("1.3.6.1.4.1.55555.1", Bytes{5, 0}, false);
         },
         "ok"},
        // A TPM maker's AIK intermediate: CA, pathlen 0, keyCertSign with digitalSignature,
        // the AIK extended key usage and a certificate policy; an RSA root above it.
        {"TPM vendor intermediate CA",
         [](ChainOpts& o) {
             o.root = KeyType::RSA2048;
             o.inter = KeyType::RSA2048;
             o.inter_spec.path_len = 0;
             o.inter_spec.key_usage = "critical,digitalSignature,keyCertSign,cRLSign";
             o.inter_spec.ext_key_usage = "2.23.133.8.3,1.3.6.1.4.1.311.21.36";
             o.inter_spec.subject = {{"CN", "EUS-TPM-KEYID-0123456789"}};
             // The AIK certificate: empty subject, the TPM's names in a critical SAN.
             o.leaf_spec.subject.clear();
             o.leaf_spec.ext_key_usage = "2.23.133.8.3";
             o.leaf_spec.raw.emplace_back(
                 "2.5.29.17",
                 from_hex("3052a450304e314c3014060567810502010c0b69643a303030303030303030140605"
                          "67810502030c0b69643a3030303030303030301e060567810502020c1557656241"
                          "7574686e207465737420766563746f7273"),
                 true);
         },
         "ok"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ChainOpts o;
        if (row.opts) row.opts(o);
        const auto chain = make_chain(o);
        EXPECT_EQ(check_chain(chain), row.expected);
        EXPECT_EQ(openssl_accepts(chain, row.auth_level), row.expected == "ok");
    }
}

TEST(Chain, EdgeCases) {
    const auto chain = make_chain({});
    EXPECT_EQ(check_chain({chain[0]}), "ok");  // one certificate: nothing to check
    EXPECT_EQ(check_chain({}), "ok");
    EXPECT_EQ(check_chain({chain[2], chain[1], chain[0]}), "InvalidSignature");  // root first
    EXPECT_EQ(check_chain({chain[0], chain[2]}), "InvalidSignature");            // a link left out
    EXPECT_EQ(check_chain({chain[0], Bytes{0x30, 0x00}}), "InvalidData");
    // Each issuer right after its certificate: a stray certificate in between is refused even
    // though a path can be built around it.
    EXPECT_EQ(check_chain({chain[0], long_chain(3)[1], chain[1], chain[2]}), "InvalidData");
    EXPECT_EQ(check_chain({chain[0], chain[1], chain[1], chain[2]}), "InvalidData");
}

TEST(Chain, PathLengthIsBounded) {
    EXPECT_EQ(check_chain(long_chain(MAX_CHAIN_LENGTH)), "ok");
    try {
        verify_x509_chain(long_chain(MAX_CHAIN_LENGTH + 1));
        ADD_FAILURE();
    } catch (const InvalidData& e) {
        EXPECT_STREQ(e.what(), "Certificate path is longer than 8 certificates!");
    }
    // The same CA repeated thousands of times is refused before anything is decoded.
    const auto chain = make_chain({});
    std::vector<Bytes> repeated{chain[0]};
    repeated.insert(repeated.end(), 5000, chain[1]);
    repeated.push_back(chain[2]);
    EXPECT_EQ(check_chain(repeated), "InvalidData");
}

TEST(Chain, RefusalsCarryTheirReason) {
    const auto chain = make_chain({});
    for (const auto& [bad, kind, message] :
         std::vector<std::tuple<std::vector<Bytes>, std::string, std::string>>{
             {{chain[0], chain[2]},
              "InvalidSignature",
              "Certificate path does not verify: unable to get local issuer certificate "
              "(certificate 0)"},
         }) {
        try {
            verify_x509_chain(bad);
            ADD_FAILURE() << message;
        } catch (const InvalidAttestation& e) {
            EXPECT_EQ(e.kind(), kind);
            EXPECT_EQ(e.what(), message);
        }
    }
}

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
            ADD_FAILURE() << row.message;
        } catch (const InvalidData& e) { EXPECT_STREQ(e.what(), row.message); }
    }
}

}  // namespace
}  // namespace qzfido2::attestation::test
