// The real seed library (libqzauthng), loaded by absolute path through the real port:
// plain containers, the record bounds, and seed files that are not what they claim.
// Encrypted containers are checked by the peer scripts beside this file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "qorvan/front/record.hpp"
#include "seed/read_xml.hpp"
#include "utils/platform/seed_library.hpp"

namespace {

namespace fs = std::filesystem;

/// A temporary folder, removed at the end.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/qz-seed-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name, const std::string& content) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path;  ///< the folder
};

/// One key package of a plain container.
std::string package(const std::string& serial, const std::string& algo,
                    const std::string& secret_b64, const std::string& extra = "") {
    return "<pskc:KeyPackage><pskc:DeviceInfo><pskc:SerialNo>" + serial +
           "</pskc:SerialNo></pskc:DeviceInfo><pskc:Key Algorithm=\"urn:ietf:params:xml:ns:"
           "keyprov:pskc:" +
           algo + "\">" + extra + "<pskc:Data><pskc:Secret><pskc:PlainValue>" + secret_b64 +
           "</pskc:PlainValue></pskc:Secret></pskc:Data></pskc:Key></pskc:KeyPackage>";
}

std::string container(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<pskc:KeyContainer "
           "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\" Version=\"1.0\">" +
           body + "</pskc:KeyContainer>\n";
}

/// The record of `batch seed` for these files, read through the built library.
std::string import(const std::string& seed, const std::optional<std::string>& key = std::nullopt,
                   const std::optional<std::string>& password = std::nullopt) {
    qz::port::DlopenSeedPort port({QZ_SEED_LIBRARY_FILE});
    seed::Read_XML reader(&port);
    return std::string(reader.get_data(seed, key, password).view());
}

const std::string INIT_ERROR = "{'SW': '80900000', 'INFO': 'Init seed file error'}";
const std::string B64_20 = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=";  // "12345678901234567890"

TEST(SeedLibrary, LoadedOnlyByAbsolutePath) {
    const fs::path lib(QZ_SEED_LIBRARY_FILE);
    const fs::path cwd = fs::current_path();
    fs::current_path(lib.parent_path());
    qz::port::DlopenSeedPort relative({lib.filename().string(), "./" + lib.filename().string()});
    EXPECT_EQ(relative.load(), nullptr);
    fs::current_path(cwd);
    qz::port::DlopenSeedPort absolute({"/nonexistent/libqzauthng.so", lib.string()});
    EXPECT_NE(absolute.load(), nullptr);
    // The back end's own list: beside the executable, then <bin>/../<libdir>/qorvan.
    auto paths = qz::port::seed_library_paths();
    ASSERT_EQ(paths.size(), 2u);
    for (const auto& p : paths) EXPECT_EQ(p.front(), '/');
}

TEST(SeedLibrary, PlainContainer) {
    TempDir dir;
    const std::string params =
        "<pskc:AlgorithmParameters><pskc:Suite>HMAC-SHA256</pskc:Suite>"
        "<pskc:ResponseFormat Length=\"8\" Encoding=\"DECIMAL\"/></pskc:AlgorithmParameters>";
    std::string body = package("H1", "hotp", B64_20) +
                       package("T1", "totp", "AAEC\n AwQ=", params) +
                       package("O1", "ocra", B64_20) +
                       // a serial of 33 bytes and a secret of 65 bytes: those records fail
                       package(std::string(33, 'S'), "hotp", B64_20) +
                       package("LONG", "hotp", std::string(84, 'A') + "AAAB") +
                       package(std::string(32, 'X'), "totp", "AA==");
    body.insert(body.rfind("</pskc:Data>"), "<pskc:TimeInterval><pskc:PlainValue>60"
                                            "</pskc:PlainValue></pskc:TimeInterval>");
    EXPECT_EQ(
        import(dir.file("plain.xml", container(body))),
        "{'SW': '9000', 'DATA': ["
        "{'type': 'HOTP', 'hash': 'SHA1', 'name': 'H1', 'key': "
        "'3132333435363738393031323334353637383930', 'digits': '6', 'period': '0'}, "
        "{'type': 'TOTP', 'hash': 'SHA256', 'name': 'T1', 'key': '0001020304', 'digits': '8', "
        "'period': '30'}, "
        "{'type': 'TOTP', 'hash': 'SHA1', 'name': '" +
            std::string(32, 'X') + "', 'key': '00', 'digits': '6', 'period': '60'}]}");
}

TEST(SeedLibrary, UntrustedFilesAreRefused) {
    TempDir dir;
    const std::string good = container(package("H1", "hotp", B64_20));
    const std::string fifo = dir.path + "/fifo.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(import(fifo), INIT_ERROR);  // no writer: would block while the lock is held
    const int writer = ::open(fifo.c_str(), O_RDWR);  // a FIFO holding a whole container
    ASSERT_EQ(::write(writer, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    EXPECT_EQ(import(fifo), INIT_ERROR);
    ::close(writer);
    EXPECT_EQ(import(dir.path), INIT_ERROR);
    EXPECT_EQ(import(dir.path + "/missing.xml"), INIT_ERROR);
    // Over the size cap, though well-formed.
    std::string big = good + std::string((256u << 20) - good.size() + 1, ' ');
    EXPECT_EQ(import(dir.file("big.xml", big)), INIT_ERROR);
    big.resize(big.size() - 1);
    EXPECT_NE(import(dir.file("big.xml", big)), INIT_ERROR);
    // Not a PSKC container, not well-formed, a second root.
    for (const std::string& bad :
         {std::string("<KeyContainer/>"), good.substr(0, good.size() - 10), good + "<x/>"})
        EXPECT_EQ(import(dir.file("bad.xml", bad)), INIT_ERROR) << bad;
}

TEST(SeedLibrary, ParserMessagesStayOffTheTerminal) {
    TempDir dir;
    const std::string seed =
        dir.file("broken.xml", container(package("H1", "hotp", "SECRETLINE")) + "<oops");
    std::fflush(stderr);
    const int saved = ::dup(2);
    const std::string err = dir.path + "/stderr.txt";
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    const std::string out = import(seed);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(fd);
    ::close(saved);
    EXPECT_EQ(out, INIT_ERROR);
    EXPECT_EQ(fs::file_size(err), 0u);
}

}  // namespace
