// The back end as the controlling application sees it. Measures, for the binary given:
//   - start-up to the first answer (median of 20 starts; the first line is an unknown
//     command, whose usage error is the answer);
//   - CPU time per line and peak RSS over 10,000 parse-level lines in one process.
// Prints the figures and whether they meet the targets (< 10 ms, < 0.5 ms, < 8 MB).
//
//   front_process_bench BACKEND [LINES] [-- BACKEND-ARGS...]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using qz::testing::Child;

Child spawn(const std::vector<std::string>& cmd) { return qz::testing::spawn_child(cmd); }

void write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) std::exit(3);
        done += static_cast<std::size_t>(n);
    }
}

/// Reads until the output ends with `tail` (or EOF).
void read_until(int fd, const std::string& tail) {
    std::string buf;
    char chunk[65536];
    while (buf.size() < tail.size() ||
           buf.compare(buf.size() - tail.size(), tail.size(), tail) != 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        if (buf.size() > (1u << 20)) buf.erase(0, buf.size() - tail.size());
    }
}

/// Waits for the child; returns its resource usage.
rusage finish(Child& c) {
    ::close(c.in);
    char sink[65536];
    while (::read(c.out, sink, sizeof sink) > 0) {}
    ::close(c.out);
    int status = 0;
    rusage ru{};
    ::wait4(c.pid, &status, 0, &ru);
    return ru;
}

const std::string kMarkerAnswer = "Error: No such command \"qzbenchmark\".\n\n";

double cpu_ms_of(const rusage& ru) {
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/// Median wall time from start to the first answer, and median CPU time of a whole
/// short run (start, one line, exit), over 20 starts.
std::pair<double, double> startup_ms(const std::vector<std::string>& cmd) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        Child c = spawn(cmd);
        write_all(c.in, "qzbenchmark\n");
        read_until(c.out, kMarkerAnswer);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        write_all(c.in, "exit\n");
        cpu.push_back(cpu_ms_of(finish(c)));
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: front_process_bench BACKEND [LINES] [-- BACKEND-ARGS...]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> cmd{argv[1]};
    long lines = 10000;
    int i = 2;
    if (i < argc && std::string(argv[i]) != "--") lines = std::atol(argv[i++]);
    if (i < argc && std::string(argv[i]) == "--") ++i;
    for (; i < argc; ++i) cmd.push_back(argv[i]);

    const auto [start_ms, start_cpu_ms] = startup_ms(cmd);

    const char* const kLines[] = {"",
                                  "device -h",
                                  "nope",
                                  "-d 7 device get_transport",
                                  "device list --bogus",
                                  "otp -h",
                                  "piv",
                                  "-d x device",
                                  "'unclosed",
                                  "fido --help"};
    std::string input;
    for (long n = 0; n < lines; ++n) input += std::string(kLines[n % 10]) + "\n";
    input += "qzbenchmark\n";
    Child c = spawn(cmd);
    const auto t0 = Clock::now();
    // Feed and drain together so neither pipe fills up.
    std::size_t written = 0;
    std::string tail;
    char chunk[65536];
    bool done = false;
    while (!done) {
        pollfd fds[2] = {{c.out, POLLIN, 0}, {written < input.size() ? c.in : -1, POLLOUT, 0}};
        ::poll(fds, 2, 60000);
        if (fds[1].revents & POLLOUT) {
            const ssize_t n = ::write(c.in, input.data() + written,
                                      std::min<std::size_t>(PIPE_BUF, input.size() - written));
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(c.out, chunk, sizeof chunk);
            if (n <= 0) break;
            tail.append(chunk, static_cast<std::size_t>(n));
            if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
            done = tail.size() >= kMarkerAnswer.size() &&
                   tail.compare(tail.size() - kMarkerAnswer.size(), kMarkerAnswer.size(),
                                kMarkerAnswer) == 0;
        }
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    write_all(c.in, "exit\n");
    const rusage ru = finish(c);
    const double cpu_ms = cpu_ms_of(ru);
    const double per_line_ms = cpu_ms / static_cast<double>(lines);
    const double rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf(
        "startup_to_first_answer_ms=%.2f (target < 10) %s; cpu of a start+line+exit=%.2f ms; "
        "load average %.2f on %ld cores\n",
        start_ms, start_ms < 10 ? "OK" : "OVER", start_cpu_ms, load,
        ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("lines=%ld wall_s=%.2f cpu_ms_total=%.1f cpu_ms_per_line=%.4f (target < 0.5) %s\n",
                lines, wall_s, cpu_ms, per_line_ms, per_line_ms < 0.5 ? "OK" : "OVER");
    std::printf("peak_rss_mb=%.2f (target < 8) %s\n", rss_mb, rss_mb < 8 ? "OK" : "OVER");
    return 0;
}
