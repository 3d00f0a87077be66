// qr scan on a private 1920x1080 Xvfb (started here, needs Xvfb and qrencode):
//   - capture (X11 adapter) and decode (zbar) of a screen with one QR code and of an
//     empty one, with the image kept between rounds as the back end keeps it: median and
//     best of RUNS rounds, each part and both together; CPU time counts the capture's child
//     process, and the X server's CPU per round is shown apart;
//   - the same screen read by the usual tool pipeline, `xwd -root | zbarimg xwd:-` (x11-apps,
//     zbar-tools): wall time and the pipeline's CPU time, beside ours; both must decode the
//     same URI before their timings count;
//   - when a BACKEND binary is given, the back end's first `qr scan` as a user meets it
//     (libraries loaded, buffers faulted in) and its later ones, over fresh back ends (CPU:
//     the back end and its capture child, from the difference of whole runs with 0, 1 and 2
//     scans), and its peak RSS (VmHWM) before and after the first scan.
// Prints whether each capture + decode meets the 50 ms target.
// With --callgrind, counts instructions instead (valgrind's callgrind): the back end's
// first scan and its later ones (the back end and its capture child), and the whole
// `xwd | zbarimg` pipeline (every process), each decoding the code shown.
//
//   qr_scan_bench [BACKEND] [RUNS]
//   qr_scan_bench --callgrind BACKEND
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/qorvan/otp/qr/x11_support.hpp"
#include "tests/support/child_process.hpp"
#include "utils/platform/qz_zbar.hpp"
#include "utils/platform/screen_x11.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

/// CPU time of this process in milliseconds (the X server's share is not in it).
double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ru_ms(const rusage& ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/// CPU milliseconds of the children waited for so far (the capture's child, the peer's tools).
double children_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return ru_ms(ru);
}

/// CPU milliseconds the process `pid` has used (clock ticks: read over many rounds).
double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    std::string word;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            f.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (f.size() < 13) return 0;  // utime and stime are fields 14 and 15
    return double(std::stoll(f[11]) + std::stoll(f[12])) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* URI = "otpauth://totp/ACME:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=ACME";

/// Median wall and CPU milliseconds of our capture + decode of the screen with the code.
struct Ours {
    double wall = 0;  ///< capture + decode, median
    double cpu = 0;   ///< their CPU time (with the capture's child), median
};
Ours ours_figures;
/// The X server, whose CPU time per round is shown beside each side's.
pid_t server_pid = -1;

/// Times capture and decode RUNS times; returns false when the scan finds the wrong number of
/// codes, or a code that is not the URI shown.
bool measure(const char* what, int runs, std::size_t expected_codes) {
    std::vector<double> cap, dec, both, cpu_cap, cpu_dec;
    qz::port::GreyImage image;  // kept between rounds, as `qr scan` keeps it
    const double server0 = process_cpu_ms(server_pid);
    for (int i = 0; i < runs; ++i) {
        std::string error;
        const double cpu0 = cpu_ms() + children_cpu_ms();
        const auto t0 = Clock::now();
        if (!qz::port::x11_screen().capture(image, error)) {
            std::fprintf(stderr, "capture failed: %s\n", error.c_str());
            return false;
        }
        const double c = ms_since(t0);
        const double cpu1 = cpu_ms() + children_cpu_ms();
        const auto t1 = Clock::now();
        const auto codes = qz::barcode::decode_barcodes(image);
        image.wipe();
        const double d = ms_since(t1);
        if (!codes || codes->size() != expected_codes ||
            (expected_codes == 1 && std::string(codes->at(0).begin(), codes->at(0).end()) != URI)) {
            std::fprintf(stderr, "%s: %zu codes found, %zu expected (or not the URI shown)\n", what,
                         codes ? codes->size() : 0, expected_codes);
            return false;
        }
        cap.push_back(c);
        dec.push_back(d);
        both.push_back(c + d);
        cpu_cap.push_back(cpu1 - cpu0);
        cpu_dec.push_back(cpu_ms() + children_cpu_ms() - cpu1);
    }
    const double m = median(both);
    const auto route = dynamic_cast<qz::port::X11Screen&>(qz::port::x11_screen()).last_route();
    std::printf(
        "%-26s wall: capture %6.2f ms, decode %6.2f ms, total median %6.2f ms, best %6.2f ms; "
        "CPU: capture %6.2f ms (with its child), decode %6.2f ms; X server %5.2f ms/round; "
        "pixels %s  (target < 50 ms: %s)\n",
        what, median(cap), median(dec), m, *std::min_element(both.begin(), both.end()),
        median(cpu_cap), median(cpu_dec), (process_cpu_ms(server_pid) - server0) / runs,
        route.mit_shm         ? "through MIT-SHM"
        : route.shared_memory ? "through XGetImage"
                              : "piped",
        m < 50 ? "met" : "MISSED");
    std::vector<double> cpu_both;
    for (size_t i = 0; i < cpu_cap.size(); ++i) cpu_both.push_back(cpu_cap[i] + cpu_dec[i]);
    ours_figures = {m, median(cpu_both)};
    return true;
}

std::string peer_command(const std::string& display) {
    return "xwd -root -silent -display " + display + " | zbarimg -q --raw xwd:- 2>/dev/null";
}

bool have_peer() {
    return std::system("command -v xwd >/dev/null && command -v zbarimg >/dev/null") == 0;
}

/// The peer: `xwd -root | zbarimg` on the same screen, RUNS times; false when it does not
/// decode the URI shown.
bool measure_peer(const std::string& display, int runs) {
    if (!have_peer()) {
        std::printf("xwd or zbarimg missing: the peer pipeline is skipped\n");
        return true;
    }
    const std::string cmd = peer_command(display);
    std::vector<double> wall, cpu;
    const double server0 = process_cpu_ms(server_pid);
    for (int i = 0; i < runs; ++i) {
        const double c0 = children_cpu_ms();
        const auto t0 = Clock::now();
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return false;
        std::string out;
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
        wall.push_back(ms_since(t0));
        cpu.push_back(children_cpu_ms() - c0);
        if (out != std::string(URI) + "\n") {
            std::fprintf(stderr, "xwd | zbarimg decoded \"%s\"\n", out.c_str());
            return false;
        }
    }
    std::printf("%-26s wall: total median %6.2f ms; CPU %6.2f ms (both processes); X server "
                "%5.2f ms/round\n",
                "xwd -root | zbarimg:", median(wall), median(cpu),
                (process_cpu_ms(server_pid) - server0) / runs);
    std::printf("ratio qr scan capture+decode 1080p | cpu %.3f | wall %.3f\n",
                ours_figures.cpu / median(cpu), ours_figures.wall / median(wall));
    return true;
}

long vm_hwm_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

/// Reads the back end's output up to and including `tail`.
std::string read_until(int fd, const std::string& tail) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1) {
        out += c;
        if (out.size() >= tail.size() &&
            out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            break;
    }
    return out;
}

/// One back end (`argv`, the back end last) that answers `scans` `qr scan` lines.
struct BackendRun {
    std::vector<double> wall;  ///< of each scan line, ms
    double cpu = 0;            ///< of the whole process and its capture children, ms
    long hwm_before = 0;       ///< peak RSS before the first scan, KiB
    long hwm_after = 0;        ///< after it
    bool ok = true;            ///< every scan answered SW 9000
};

BackendRun run_backend(const std::vector<std::string>& argv, int scans) {
    BackendRun run;
    auto child = qz::testing::spawn_child(argv);
    const auto say = [&](const std::string& line, const std::string& tail) {
        if (::write(child.in, line.data(), line.size()) != ssize_t(line.size())) std::exit(3);
        return read_until(child.out, tail);
    };
    say("qzbench\n", "Error: No such command \"qzbench\".\n\n");  // the process is up
    run.hwm_before = vm_hwm_kb(child.pid);
    for (int i = 0; i < scans; ++i) {
        const auto t0 = Clock::now();
        const std::string rec = say("qr scan\n", "}\n\n");
        run.wall.push_back(ms_since(t0));
        run.ok = run.ok && rec.find("'SW': '9000'") != std::string::npos;
        if (i == 0) run.hwm_after = vm_hwm_kb(child.pid);
    }
    if (::write(child.in, "exit\n", 5) != 5) std::exit(3);
    ::close(child.in);
    ::close(child.out);
    rusage ru{};
    int status = 0;
    ::wait4(child.pid, &status, 0, &ru);
    run.cpu = ru_ms(ru);  // with the capture children it waited for
    return run;
}

/// The back end's scans as a user meets them: ROUNDS fresh back ends each for 0, 1 and 2
/// scans; the first scan's CPU is the difference of the 1- and 0-scan runs, a later one's
/// that of the 2- and 1-scan runs.
bool measure_backend(const std::string& backend, int rounds) {
    std::vector<double> wall1, wall2, cpu1, cpu2;
    long before = 0, after = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const BackendRun none = run_backend({backend}, 0), one = run_backend({backend}, 1),
                         two = run_backend({backend}, 2);
        ok = ok && one.ok && two.ok;
        wall1.push_back(two.wall[0]);
        wall2.push_back(two.wall[1]);
        cpu1.push_back(one.cpu - none.cpu);
        cpu2.push_back(two.cpu - one.cpu);
        before = one.hwm_before;
        after = one.hwm_after;
    }
    std::printf("back end qr scan over %d fresh back ends (the whole line, medians): first scan "
                "%.1f ms wall, %.1f ms CPU; second scan %.1f ms wall, %.1f ms CPU\n",
                rounds, median(wall1), median(cpu1), median(wall2), median(cpu2));
    std::printf("back end peak RSS: %.1f MB before the scan, %.1f MB after it (+%.1f MB); scans "
                "answered SW %s\n",
                before / 1024.0, after / 1024.0, (after - before) / 1024.0,
                ok ? "9000" : "other than 9000 (FAILED)");
    return ok;
}

// ---------------------------------------------------------------- instruction counts

/// Totals of the callgrind files `dir`/`prefix`.* by process id (and dump number).
std::map<std::string, long long> callgrind_totals(const std::string& dir,
                                                  const std::string& prefix) {
    std::map<std::string, long long> totals;
    DIR* d = ::opendir(dir.c_str());
    for (dirent* e; d && (e = ::readdir(d));) {
        const std::string name = e->d_name;
        if (name.rfind(prefix + ".", 0) != 0) continue;
        std::ifstream in(dir + "/" + name);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("totals:", 0) == 0)
                totals[name.substr(prefix.size() + 1)] = std::stoll(line.substr(7));
    }
    if (d) ::closedir(d);
    return totals;
}

/// Runs the back end under callgrind for `scans` scans, collecting only inside `scan_fn`:
/// the back end dumps its counts before each fork (so a capture child starts from zero)
/// and after each scan. Returns the back end's instructions per scan and each child's.
bool backend_ir(const std::string& backend, int scans, const std::string& dir,
                std::vector<long long>& per_scan, std::vector<long long>& children) {
    const std::string scan_fn = "qorvan::qr::scan(qz::port::ScreenPort*, qz::port::GreyImage&)";
    const std::vector<std::string> argv = {"/usr/bin/valgrind",
                                           "--tool=callgrind",
                                           "--collect-atstart=no",
                                           "--toggle-collect=" + scan_fn,
                                           "--dump-after=" + scan_fn,
                                           "--dump-before=_Fork",
                                           "--callgrind-out-file=" + dir + "/scan.%p",
                                           backend};
    auto child = qz::testing::spawn_child(argv, [] {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
    });
    std::string lines;
    for (int i = 0; i < scans; ++i) lines += "qr scan\n";
    lines += "exit\n";
    if (::write(child.in, lines.data(), lines.size()) != ssize_t(lines.size())) std::exit(3);
    ::close(child.in);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(child.out);
    ::waitpid(child.pid, nullptr, 0);
    int found = 0;
    for (std::size_t at = 0; (at = out.find("'SW': '9000'", at)) != std::string::npos; ++at)
        ++found;
    // the back end's dumps: pid.1 (first scan up to its fork), pid.2 (the rest of it), ...
    const std::string own = std::to_string(child.pid) + ".";
    std::map<int, long long> dumps;
    for (const auto& [suffix, total] : callgrind_totals(dir, "scan")) {
        if (suffix.rfind(own, 0) == 0)
            dumps[std::stoi(suffix.substr(own.size()))] = total;
        else if (total > 0)
            children.push_back(total);
    }
    for (int k = 0; k < scans; ++k) per_scan.push_back(dumps[2 * k + 1] + dumps[2 * k + 2]);
    return found == scans && int(dumps.size()) == 2 * scans && int(children.size()) == scans;
}

/// Instructions of the back end's first scan and of a later one, and of the peer pipeline.
int callgrind(const std::string& backend, const std::string& display) {
    if (::access("/usr/bin/valgrind", X_OK) != 0 || !have_peer()) {
        std::printf("callgrind: valgrind, xwd or zbarimg missing, skipped\n");
        return 0;
    }
    char tmpl[] = "/tmp/qr_callgrind_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    constexpr int SCANS = 3;
    std::vector<long long> scan_ir, child_ir;
    const bool counted = backend_ir(backend, SCANS, dir, scan_ir, child_ir);
    const std::string peer = "valgrind --tool=callgrind --trace-children=yes "
                             "--callgrind-out-file=" +
                             dir + "/peer.%p sh -c '" + peer_command(display) + "' 2>/dev/null";
    FILE* p = ::popen(peer.c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    long long peer_ir = 0;
    for (const auto& [suffix, total] : callgrind_totals(dir, "peer")) peer_ir += total;
    for (const char* prefix : {"scan", "peer"})
        for (const auto& [suffix, total] : callgrind_totals(dir, prefix))
            std::remove((dir + "/" + prefix + "." + suffix).c_str());
    ::rmdir(dir.c_str());
    if (!counted || out != std::string(URI) + "\n" || peer_ir == 0) {
        std::fprintf(stderr, "callgrind: incomplete counts (%zu scans, %zu children, peer %s)\n",
                     scan_ir.size(), child_ir.size(), out.c_str());
        return 1;
    }
    std::sort(child_ir.begin(), child_ir.end());
    const double child = double(child_ir[SCANS / 2]);
    const double first = double(scan_ir[0]) + child;
    const double later = double(scan_ir[1] + scan_ir[2]) / 2 + child;
    std::printf("qr scan 1080p instructions: back end first scan %.1f M, later scans %.1f M (each "
                "with its capture child's %.1f M); xwd -root | zbarimg %.1f M (every process)\n",
                first / 1e6, later / 1e6, child / 1e6, double(peer_ir) / 1e6);
    std::printf("ratio qr scan 1080p, first scan | ir %.3f\n", first / double(peer_ir));
    std::printf("ratio qr scan 1080p, later scans | ir %.3f\n", later / double(peer_ir));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool instructions = argc > 1 && std::string(argv[1]) == "--callgrind";
    if (instructions) ++argv, --argc;
    const std::string backend = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    if (instructions && backend.empty()) {
        std::fprintf(stderr, "usage: qr_scan_bench --callgrind BACKEND\n");
        return 2;
    }
    qz::testing::Xvfb xvfb("1920x1080x24");
    server_pid = xvfb.pid();
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    const std::string art = "/tmp/qr_scan_bench_" + std::to_string(::getpid()) + ".txt";
    const std::string cmd = "qrencode -t ASCII -m 4 -o " + art + " '" + URI + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "qrencode failed\n");
        return 1;
    }
    qz::testing::Picture empty(1920, 1080), one(1920, 1080);
    qz::testing::draw_code(one, qz::testing::read_ascii_code(art), 700, 300, 6);
    std::remove(art.c_str());

    if (instructions) {
        qz::testing::show_on_root(xvfb.display(), one);
        return callgrind(backend, xvfb.display());
    }
    qz::testing::show_on_root(xvfb.display(), empty);
    if (!measure("1920x1080, no code:", runs, 0)) return 1;
    qz::testing::show_on_root(xvfb.display(), one);
    if (!measure("1920x1080, one QR code:", runs, 1)) return 1;
    if (!measure_peer(xvfb.display(), runs)) return 1;
    if (!backend.empty() && !measure_backend(backend, std::max(3, runs / 3))) return 1;
    return 0;
}
