// `batch seed` through the built back end, as the controlling application sees it:
//   - a 10,000-token container, plain and pre-shared-key encrypted (AES-128-CBC, HMAC-SHA1):
//     wall time of the command (median of RUNS; the target applies to it), the process's CPU
//     time (start-up included, for loaded machines) and its peak RSS (targets: < 0.5 s,
//     < 64 MB);
//   - a password container with 100,000 PBKDF2 iterations, beside `openssl kdf` deriving
//     the same key (both are dominated by the derivation);
//   - a hostile 60 MB container: one key package of 15,000,000 empty elements, then one
//     good token (targets: < 3 s, peak RSS < 128 MB, i.e. flat in the element count).
// The containers are made here with OpenSSL in a temporary folder.
//
//   seed_import_bench BACKEND [RUNS]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

std::string b64(const Bytes& b) {
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                            static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

/// IV || AES-128-CBC(plain) with PKCS#7 padding.
Bytes encrypt(const Bytes& key, const Bytes& plain) {
    Bytes iv = random_bytes(16), out(iv);
    out.resize(16 + plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data() + 16, &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 16 + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16 + static_cast<std::size_t>(n1 + n2));
    return out;
}

Bytes hmac_sha1(const Bytes& key, const Bytes& data) {
    Bytes out(20);
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &len);
    return out;
}

const char* HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pskc:KeyContainer "
                   "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\" "
                   "xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" "
                   "xmlns:xenc11=\"http://www.w3.org/2009/xmlenc11#\" Version=\"1.0\">\n";

std::string encrypted(const Bytes& cipher) {
    return "<xenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/>"
           "<xenc:CipherData><xenc:CipherValue>" +
           b64(cipher) + "</xenc:CipherValue></xenc:CipherData>";
}

/// A container of `tokens` TOTP tokens; with `key`, encrypted under it (`key_xml` is the
/// EncryptionKey element).
std::string container(int tokens, const Bytes* key, const std::string& key_xml) {
    std::string xml = HEAD;
    Bytes mac_key = random_bytes(20);
    if (key)
        xml += key_xml +
               "<pskc:MACMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\">"
               "<pskc:MACKey>" +
               encrypted(encrypt(*key, mac_key)) + "</pskc:MACKey></pskc:MACMethod>\n";
    for (int i = 0; i < tokens; ++i) {
        Bytes secret = random_bytes(20);
        std::string value;
        if (key) {
            Bytes c = encrypt(*key, secret);
            value = "<pskc:EncryptedValue>" + encrypted(c) +
                    "</pskc:EncryptedValue><pskc:ValueMAC>" + b64(hmac_sha1(mac_key, c)) +
                    "</pskc:ValueMAC>";
        } else {
            value = "<pskc:PlainValue>" + b64(secret) + "</pskc:PlainValue>";
        }
        char serial[32];
        std::snprintf(serial, sizeof serial, "QZ%08d", i);
        xml += std::string(" <pskc:KeyPackage>\n  <pskc:DeviceInfo><pskc:SerialNo>") + serial +
               "</pskc:SerialNo></pskc:DeviceInfo>\n"
               "  <pskc:Key Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:totp\">\n"
               "   <pskc:AlgorithmParameters><pskc:ResponseFormat Length=\"6\"/>"
               "</pskc:AlgorithmParameters>\n   <pskc:Data>\n    <pskc:Secret>" +
               value +
               "</pskc:Secret>\n    <pskc:TimeInterval><pskc:PlainValue>30</pskc:PlainValue>"
               "</pskc:TimeInterval>\n   </pskc:Data>\n  </pskc:Key>\n </pskc:KeyPackage>\n";
    }
    return xml + "</pskc:KeyContainer>\n";
}

void write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) std::exit(3);
        done += static_cast<std::size_t>(n);
    }
}

/// Reads one answer (up to the empty line); returns its size.
std::size_t read_answer(int fd) {
    std::string buf;
    char chunk[1 << 16];
    while (buf.size() < 2 || buf.compare(buf.size() - 2, 2, "\n\n") != 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (buf.rfind("{'SW': '9000'", 0) != 0) {
        std::fprintf(stderr, "unexpected answer: %.200s\n", buf.c_str());
        std::exit(1);
    }
    return buf.size();
}

/// What one back-end process running one line took.
struct Run {
    double wall_ms = 0;  ///< from writing the line to its answer
    double cpu_ms = 0;   ///< user + system time of the whole process (start-up included)
    double rss_mb = 0;   ///< peak resident size of the process
};

/// One back-end process running `line`.
Run run_once(const std::string& backend, const std::string& line) {
    auto child = qz::testing::spawn_child({backend});
    const auto t0 = Clock::now();
    write_all(child.in, line + "\n");
    read_answer(child.out);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    write_all(child.in, "exit\n");
    ::close(child.in);
    char sink[256];
    while (::read(child.out, sink, sizeof sink) > 0) {}
    ::close(child.out);
    int status = 0;
    rusage ru{};
    ::wait4(child.pid, &status, 0, &ru);
    const double cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                       (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    return {ms, cpu, ru.ru_maxrss / 1024.0};
}

/// Median wall time and the largest peak RSS over `runs` processes.
void measure(const char* what, const std::string& backend, const std::string& line, int runs,
             double target_ms, double target_mb) {
    std::vector<double> ms, cpu;
    double rss = 0;
    for (int i = 0; i < runs; ++i) {
        const Run r = run_once(backend, line);
        ms.push_back(r.wall_ms);
        cpu.push_back(r.cpu_ms);
        rss = std::max(rss, r.rss_mb);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    const double med = ms[ms.size() / 2];
    std::printf("%-34s %9.1f ms  CPU %7.1f ms  peak RSS %6.1f MB", what, med, cpu[cpu.size() / 2],
                rss);
    if (target_ms > 0)
        std::printf("  [%s: < %.0f ms, < %.0f MB]",
                    med < target_ms && rss < target_mb ? "ok" : "MISSED", target_ms, target_mb);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: seed_import_bench BACKEND [RUNS]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string backend = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char tmpl[] = "/tmp/qz-seed-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);

    const Bytes psk = random_bytes(16);
    std::ofstream(dir / "key.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(psk.data()), 16);
    std::ofstream(dir / "one.xml") << container(1, nullptr, "");
    std::ofstream(dir / "plain.xml") << container(10000, nullptr, "");
    std::ofstream(dir / "psk.xml") << container(10000, &psk, "<pskc:EncryptionKey/>\n");

    const Bytes salt = random_bytes(16);
    const std::string password = "bench password";
    Bytes derived(16);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), 16, 100000,
                      EVP_sha1(), 16, derived.data());
    const std::string derived_xml =
        "<pskc:EncryptionKey><xenc11:DerivedKey><xenc11:KeyDerivationMethod "
        "Algorithm=\"http://www.rsasecurity.com/rsalabs/pkcs/schemas/pkcs-5v2-0#pbkdf2\">"
        "<xenc11:PBKDF2-params><Salt><Specified>" +
        b64(salt) +
        "</Specified></Salt><IterationCount>100000</IterationCount><KeyLength>16</KeyLength>"
        "</xenc11:PBKDF2-params></xenc11:KeyDerivationMethod></xenc11:DerivedKey>"
        "</pskc:EncryptionKey>\n";
    std::ofstream(dir / "password.xml") << container(10, &derived, derived_xml);

    {
        std::string wide = container(1, nullptr, "");
        const std::string package = "<pskc:Data>";
        std::string filler;
        filler.reserve(60'000'000);
        for (int i = 0; i < 15'000'000; ++i) filler += "<x/>";
        wide.insert(wide.find(package), filler);
        std::string good = container(1, nullptr, "");
        good = good.substr(good.find(" <pskc:KeyPackage>"));
        wide.insert(wide.rfind("</pskc:KeyContainer>"), good.substr(0, good.rfind("</pskc")));
        std::ofstream(dir / "wide.xml") << wide;
    }

    std::printf("seed_import_bench: %d runs each, median wall time of the command line\n", runs);
    measure("plain, 1 token (baseline)", backend, "batch seed -s " + (dir / "one.xml").string(),
            runs, 0, 0);
    measure("plain, 10,000 tokens", backend, "batch seed -s " + (dir / "plain.xml").string(), runs,
            500, 64);
    measure("pre-shared key, 10,000 tokens", backend,
            "batch seed -s " + (dir / "psk.xml").string() + " -b " + (dir / "key.bin").string(),
            runs, 500, 64);
    measure("one package of 15M elements, 60 MB", backend,
            "batch seed -s " + (dir / "wide.xml").string(), runs, 3000, 128);
    measure("password, PBKDF2 100,000 iterations", backend,
            "batch seed -s " + (dir / "password.xml").string() + " -p '" + password + "'", runs, 0,
            0);
    std::vector<double> kdf;
    const std::string cmd = "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:" + password +
                            "' -kdfopt hexsalt:" + hex(salt) +
                            " -kdfopt iter:100000 PBKDF2 >/dev/null";
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::printf("openssl kdf failed\n");
            break;
        }
        kdf.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!kdf.empty()) {
        std::sort(kdf.begin(), kdf.end());
        std::printf("%-34s %9.1f ms  (same salt, iterations, key length)\n", "openssl kdf PBKDF2",
                    kdf[kdf.size() / 2]);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
