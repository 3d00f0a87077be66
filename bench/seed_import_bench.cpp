// `batch seed` through the built back end, as the controlling application sees it, beside
// pskc-utils' `pskc2csv` reading the same containers:
//   - containers of 1,000, 10,000 and 100,000 TOTP tokens (up to MAX-TOKENS), plain and
//     pre-shared-key encrypted (AES-128-CBC, HMAC-SHA1): for each program the median wall
//     time, the process's CPU time (start-up included) and its peak RSS (targets for the
//     back end at 10,000 tokens: < 0.5 s and below pskc2csv). Before timing counts, both
//     must read the same tokens (serial and secret of every one). The back end's peak RSS
//     is its own VmHWM; memory per token is the growth of peak RSS from one container size
//     to the next, for both readers;
//   - a password container with 100,000 PBKDF2 iterations, beside `openssl kdf` deriving
//     the same key (both are dominated by the derivation);
//   - a hostile 60 MB container: one key package of 15,000,000 empty elements, then one
//     good token (targets: < 3 s, peak RSS < 128 MB, i.e. flat in the element count).
// The containers are made here with OpenSSL in a temporary folder.
//
//   seed_import_bench BACKEND [RUNS] [MAX-TOKENS]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../tests/support/child_process.hpp"
#include "utils/codec/hex.hpp"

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

std::string hex(const Bytes& b) { return qorvan::hex::encode(b, qorvan::hex::Case::lower); }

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

/// Reads one answer (up to the empty line).
std::string read_answer(int fd) {
    std::string buf;
    char chunk[1 << 16];
    while (buf.size() < 2 || buf.compare(buf.size() - 2, 2, "\n\n") != 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return buf;
}

/// Reads everything until the end of `fd`.
std::string read_all(int fd) {
    std::string buf;
    char chunk[1 << 16];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        buf.append(chunk, static_cast<std::size_t>(n));
    return buf;
}

/// What one process took, and what it printed.
struct Run {
    double wall_ms = 0;  ///< from writing the line (starting the program) to its answer
    double cpu_ms = 0;   ///< user + system time of the whole process (start-up included)
    double rss_mb = 0;   ///< peak resident size of the process
    std::string out;     ///< the answer
};

/// The peak resident size of the live process `pid` (VmHWM, MB; 0 when unknown). Unlike
/// the rusage of a child, it does not start from what the forking bench itself held.
double peak_rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

/// Waits for `pid` and fills in its CPU time and peak RSS.
void reap(pid_t pid, Run& r) {
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    r.rss_mb = ru.ru_maxrss / 1024.0;
}

/// One back-end process running `line`.
Run run_backend(const std::string& backend, const std::string& line) {
    auto child = qz::testing::spawn_child({backend});
    Run r;
    const auto t0 = Clock::now();
    write_all(child.in, line + "\n");
    r.out = read_answer(child.out);
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double peak = peak_rss_mb(child.pid);
    write_all(child.in, "exit\n");
    ::close(child.in);
    read_all(child.out);
    ::close(child.out);
    reap(child.pid, r);
    if (peak > 0) r.rss_mb = peak;
    return r;
}

/// One run of a program to its end (pskc2csv). Its rusage peak starts from the bench's own
/// resident size at the fork, so the bench first gives back what it has freed.
Run run_program(const std::vector<std::string>& argv) {
    ::malloc_trim(0);
    const auto t0 = Clock::now();
    auto child = qz::testing::spawn_child(argv);
    ::close(child.in);
    Run r;
    r.out = read_all(child.out);
    ::close(child.out);
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    reap(child.pid, r);
    return r;
}

/// `s` in lower case.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

/// (serial, secret in hex) of every token of a `batch seed` answer.
std::set<std::pair<std::string, std::string>> tokens_of_backend(const std::string& answer) {
    static const std::regex re("'name': '([^']*)', 'key': '([0-9A-Fa-f]*)'");
    std::set<std::pair<std::string, std::string>> out;
    for (std::sregex_iterator it(answer.begin(), answer.end(), re), end; it != end; ++it)
        out.emplace((*it)[1], lower((*it)[2]));
    return out;
}

/// (serial, secret in hex) of every row of `pskc2csv -c serial,secret` output.
std::set<std::pair<std::string, std::string>> tokens_of_csv(const std::string& csv) {
    static const std::regex re("^([^,\r\n]*),([0-9A-Fa-f]*)\r?$", std::regex::multiline);
    std::set<std::pair<std::string, std::string>> out;
    for (std::sregex_iterator it(csv.begin(), csv.end(), re), end; it != end; ++it)
        if ((*it)[1] != "serial") out.emplace((*it)[1], lower((*it)[2]));
    return out;
}

/// Median wall and CPU time and the largest peak RSS over `runs` runs of `run`.
struct Figures {
    double wall_ms = 0, cpu_ms = 0, rss_mb = 0;  ///< medians of time, maximum of RSS
    std::string first_out;                       ///< what the first run printed
};

Figures measure(int runs, const std::function<Run()>& run) {
    std::vector<double> ms, cpu;
    Figures f;
    for (int i = 0; i < runs; ++i) {
        Run r = run();
        if (i == 0) f.first_out = std::move(r.out);
        ms.push_back(r.wall_ms);
        cpu.push_back(r.cpu_ms);
        f.rss_mb = std::max(f.rss_mb, r.rss_mb);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    f.wall_ms = ms[ms.size() / 2];
    f.cpu_ms = cpu[cpu.size() / 2];
    return f;
}

void print(const std::string& what, const Figures& f) {
    std::printf("  %-14s %9.1f ms  CPU %9.1f ms  peak RSS %7.1f MB\n", what.c_str(), f.wall_ms,
                f.cpu_ms, f.rss_mb);
}

/// Peak RSS (MB) of both readers on one container: batch seed, pskc2csv (0: not measured).
using Peaks = std::pair<double, double>;

/// Memory per token (KiB) between two sizes of container, for both readers.
void print_per_token(const std::string& what, int from, const Peaks& a, int to, const Peaks& b) {
    if (a.first == 0 || b.first == 0) return;
    const double ours = (b.first - a.first) * 1024 / (to - from);
    const double theirs = (b.second - a.second) * 1024 / (to - from);
    std::printf("memory per token, %s, %d to %d tokens: batch seed %.3f KiB, pskc2csv %.3f KiB\n",
                what.c_str(), from, to, ours, theirs);
    std::printf("ratio seed memory per token %s %d-%d | rss %.3f\n", what.c_str(), from, to,
                ours / theirs);
}

/// `batch seed` against pskc2csv on one container; `key` is the pre-shared key file or "".
Peaks compare(const std::string& what, const std::string& backend, const std::string& file,
              const std::string& key, int tokens, int runs) {
    const std::string line = "batch seed -s " + file + (key.empty() ? "" : " -b " + key);
    std::vector<std::string> peer{"/usr/bin/pskc2csv", "-c", "serial,secret", "-e", "hex"};
    if (!key.empty()) peer.insert(peer.end(), {"-s", key});
    peer.push_back(file);
    const Figures ours = measure(runs, [&] { return run_backend(backend, line); });
    const Figures theirs = measure(runs, [&] { return run_program(peer); });
    std::printf("%s, %d tokens:\n", what.c_str(), tokens);
    if (ours.first_out.rfind("{'SW': '9000'", 0) != 0) {
        std::printf("  batch seed refused it: %.120s\n", ours.first_out.c_str());
        return {};
    }
    const auto a = tokens_of_backend(ours.first_out), b = tokens_of_csv(theirs.first_out);
    if (a != b || a.size() != static_cast<std::size_t>(tokens)) {
        std::fprintf(stderr, "the two readers differ: %zu and %zu tokens\n", a.size(), b.size());
        std::exit(1);
    }
    print("batch seed", ours);
    print("pskc2csv", theirs);
    std::printf("ratio seed %s %d | cpu %.3f | wall %.3f | rss %.3f\n", what.c_str(), tokens,
                ours.cpu_ms / theirs.cpu_ms, ours.wall_ms / theirs.wall_ms,
                ours.rss_mb / theirs.rss_mb);
    return {ours.rss_mb, theirs.rss_mb};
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
    const int max_tokens = argc > 3 ? std::atoi(argv[3]) : 100000;
    std::printf("seed_import_bench: %d runs each, medians; both readers read the same tokens\n",
                runs);
    Peaks last_plain, last_psk;
    int last_tokens = 0;
    for (int tokens : {1000, 10000, 100000}) {
        if (tokens > max_tokens) break;
        const std::string n = std::to_string(tokens);
        const auto plain = dir / ("plain" + n + ".xml"), enc = dir / ("psk" + n + ".xml");
        std::ofstream(plain) << container(tokens, nullptr, "");
        std::ofstream(enc) << container(tokens, &psk, "<pskc:EncryptionKey/>\n");
        const Peaks p = compare("plain", backend, plain, "", tokens, runs);
        const Peaks k = compare("pre-shared key", backend, enc, dir / "key.bin", tokens, runs);
        if (last_tokens) {
            print_per_token("plain", last_tokens, last_plain, tokens, p);
            print_per_token("pre-shared key", last_tokens, last_psk, tokens, k);
        }
        last_plain = p;
        last_psk = k;
        last_tokens = tokens;
        std::filesystem::remove(plain);
        std::filesystem::remove(enc);
    }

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

    const Figures pw = measure(runs, [&] {
        return run_backend(backend, "batch seed -s " + (dir / "password.xml").string() + " -p '" +
                                        password + "'");
    });
    std::printf("password container, PBKDF2 100,000 iterations:\n");
    print("batch seed", pw);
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
    const Figures wide = measure(
        runs, [&] { return run_backend(backend, "batch seed -s " + (dir / "wide.xml").string()); });
    std::printf("hostile container, one package of 15M elements (60 MB) and one good token "
                "(targets: < 3 s, < 128 MB; the good token read: %s):\n",
                tokens_of_backend(wide.first_out).size() == 1 ? "yes" : "NO");
    print("batch seed", wide);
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
        std::printf("  %-14s %9.1f ms  (same salt, iterations, key length)\n", "openssl kdf",
                    kdf[kdf.size() / 2]);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
