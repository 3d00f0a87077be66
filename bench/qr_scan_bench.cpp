// qr scan on a private 1920x1080 Xvfb (started here, needs Xvfb and qrencode):
//   - capture (X11 adapter) and decode (zbar) of a screen with one QR code and of an
//     empty one: median and best of RUNS rounds, each part and both together;
//   - the same screen read by the usual tool pipeline, `xwd -root | zbarimg xwd:-` (x11-apps,
//     zbar-tools): wall time and the pipeline's CPU time, beside ours; both must decode the
//     same URI before their timings count;
//   - the back end's first `qr scan` as a user meets it (libraries loaded, buffers faulted in)
//     and a second one, and its peak RSS (VmHWM) before and after, when a BACKEND binary is
//     given.
// Prints whether each capture + decode meets the 50 ms target.
//
//   qr_scan_bench [BACKEND] [RUNS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* URI = "otpauth://totp/ACME:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=ACME";

/// Median wall and CPU milliseconds of our capture + decode of the screen with the code.
struct Ours {
    double wall = 0;  ///< capture + decode, median
    double cpu = 0;   ///< their CPU time, median
};
Ours ours_figures;

/// Times capture and decode RUNS times; returns false when the scan finds the wrong number of
/// codes, or a code that is not the URI shown.
bool measure(const char* what, int runs, std::size_t expected_codes) {
    std::vector<double> cap, dec, both, cpu_cap, cpu_dec;
    for (int i = 0; i < runs; ++i) {
        qz::port::GreyImage image;
        std::string error;
        const double cpu0 = cpu_ms();
        const auto t0 = Clock::now();
        if (!qz::port::x11_screen().capture(image, error)) {
            std::fprintf(stderr, "capture failed: %s\n", error.c_str());
            return false;
        }
        const double c = ms_since(t0);
        const double cpu1 = cpu_ms();
        const auto t1 = Clock::now();
        const auto codes = qz::barcode::decode_barcodes(image);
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
        cpu_dec.push_back(cpu_ms() - cpu1);
    }
    const double m = median(both);
    std::printf(
        "%-26s wall: capture %6.2f ms, decode %6.2f ms, total median %6.2f ms, best %6.2f ms; "
        "CPU: capture %6.2f ms, decode %6.2f ms  (target < 50 ms: %s)\n",
        what, median(cap), median(dec), m, *std::min_element(both.begin(), both.end()),
        median(cpu_cap), median(cpu_dec), m < 50 ? "met" : "MISSED");
    std::vector<double> cpu_both;
    for (size_t i = 0; i < cpu_cap.size(); ++i) cpu_both.push_back(cpu_cap[i] + cpu_dec[i]);
    ours_figures = {m, median(cpu_both)};
    return true;
}

/// CPU milliseconds of the children waited for so far.
double children_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/// The peer: `xwd -root | zbarimg` on the same screen, RUNS times; false when it does not
/// decode the URI shown.
bool measure_peer(const std::string& display, int runs) {
    if (std::system("command -v xwd >/dev/null && command -v zbarimg >/dev/null") != 0) {
        std::printf("xwd or zbarimg missing: the peer pipeline is skipped\n");
        return true;
    }
    const std::string cmd =
        "xwd -root -silent -display " + display + " | zbarimg -q --raw xwd:- 2>/dev/null";
    std::vector<double> wall, cpu;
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
    std::printf("%-26s wall: total median %6.2f ms; CPU %6.2f ms (both processes)\n",
                "xwd -root | zbarimg:", median(wall), median(cpu));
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

bool backend_rss(const std::string& backend) {
    auto child = qz::testing::spawn_child({backend});
    const auto say = [&](const std::string& line, const std::string& tail) {
        if (::write(child.in, line.data(), line.size()) != ssize_t(line.size())) std::exit(3);
        return read_until(child.out, tail);
    };
    say("qzbench\n", "Error: No such command \"qzbench\".\n\n");  // the process is up
    const long before = vm_hwm_kb(child.pid);
    auto t0 = Clock::now();
    const std::string rec = say("qr scan\n", "}\n\n");
    const double first = ms_since(t0);
    const long after = vm_hwm_kb(child.pid);
    t0 = Clock::now();
    say("qr scan\n", "}\n\n");
    std::printf("back end qr scan: first %.1f ms, second %.1f ms (the whole line)\n", first,
                ms_since(t0));
    if (::write(child.in, "exit\n", 5) != 5) std::exit(3);
    ::close(child.in);
    ::close(child.out);
    ::waitpid(child.pid, nullptr, 0);
    std::printf("back end peak RSS: %.1f MB before the scan, %.1f MB after it (+%.1f MB); scan "
                "answered SW %s\n",
                before / 1024.0, after / 1024.0, (after - before) / 1024.0,
                rec.find("'SW': '9000'") != std::string::npos ? "9000"
                                                              : "other than 9000 (FAILED)");
    return rec.find("'SW': '9000'") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string backend = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    qz::testing::Xvfb xvfb("1920x1080x24");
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

    qz::testing::show_on_root(xvfb.display(), empty);
    if (!measure("1920x1080, no code:", runs, 0)) return 1;
    qz::testing::show_on_root(xvfb.display(), one);
    if (!measure("1920x1080, one QR code:", runs, 1)) return 1;
    if (!measure_peer(xvfb.display(), runs)) return 1;
    if (!backend.empty() && !backend_rss(backend)) return 1;
    return 0;
}
