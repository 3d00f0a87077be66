// Soak driver: writes many random and mutated command lines into one back-end process
// and checks that it answers every line, never exits before "exit", and keeps its
// memory flat.
//
//   front_soak BACKEND LINES [SEED] [-- BACKEND-ARGS...]
//
// After each random line it sends the marker line "qzsoakmark"; the marker's usage error
// proves the line before it was answered. Lines naming key groups get " -h" appended and
// "set_" commands are left out, so the soak stays at parse level and never changes the
// (simulated) key. Every 1000 lines it also sends SIGINT, which the back end must ignore.
// Exit status 0 when all checks hold.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace {

// A command line the back end does not know, so each marker gets the same fixed usage error.
const char* const kMarkerLine = "qzsoakmark\n";
// Output for a line is complete only when the buffer ends with this exact text, including both
// newlines.
const std::string kMarkerAnswer = "Error: No such command \"qzsoakmark\".\n\n";

using qz::testing::Child;

Child spawn(const std::vector<std::string>& argv) { return qz::testing::spawn_child(argv); }

// Reads the VmRSS field of /proc/PID/status, word by word, and returns its number in kB. Returns
// -1 if the field is never found, for example once the process is gone.
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
    }
    return value;
}

// Keeps writing until the whole string is out, since `write` may take only part of it. It fails on
// an error or on a write of zero bytes.
bool write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads until `buf` ends with the marker answer; false on EOF or 30 s of silence.
bool read_until_marker(int fd, std::string& buf) {
    char chunk[65536];
    // The loop stops only when the tail of `buf` equals the marker answer. The answer to the
    // random line comes before the marker's, so it builds up in `buf` on the way.
    while (buf.size() < kMarkerAnswer.size() ||
           buf.compare(buf.size() - kMarkerAnswer.size(), kMarkerAnswer.size(), kMarkerAnswer) !=
               0) {
        pollfd p{fd, POLLIN, 0};
        // A poll that times out after 30 s or fails counts as no answer.
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read of zero bytes means the back end closed its output, which is reported as no
        // answer.
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

/// Random and mutated command lines that stay at parse level.
class LineMaker {
public:
    explicit LineMaker(unsigned seed) : rng_(seed) {}

    std::string next() {
        // About one line in three is random words; the rest are mutated seed lines.
        std::string line = pick(0, 2) == 0 ? random_words() : mutate(pick_of(kSeeds));
        // Newlines are flattened so that one generated line is always exactly one command line.
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        // `make_safe` runs last, so no mutation can bring back a "set_" command or a bare key
        // group.
        return make_safe(line);
    }

private:
    static inline const std::vector<std::string> kSeeds = {
        "",
        "device",
        "device -h",
        "-d 7 device get_transport",
        "device get_transport",
        "otp -h",
        "piv --help",
        "fido",
        "u2f",
        "ndef -h",
        "nope",
        "device list --bogus",
        "device send_apdu",
        "-d x device",
        "device 'get_transport",
        "monitor -h",
        "qr -h",
        "batch --help",
        "\"device\" \\get_transport",
        "-d",
    };
    static inline const std::vector<std::string> kWords = {
        "device",
        "fido",
        "u2f",
        "otp",
        "ndef",
        "piv",
        "monitor",
        "qr",
        "batch",
        "list",
        "get_transport",
        "send_apdu",
        "info",
        "-h",
        "--help",
        "-d",
        "--device",
        "-s",
        "--slot",
        "-c",
        "--cmd",
        "--bogus",
        "7",
        "-1",
        "99999999999999999999999",
        "''",
        "\"a b\"",
        "'x",
        "\\",
        "{",
        "}",
        "é",
        "\xff\xfe",
        "\t",
        "--",
        "=",
        "--device=3",
        "ÄÖÜ",
        "#",
        "$HOME",
    };

    // Both bounds are inclusive, so `pick(0, 2)` has three outcomes.
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    const std::string& pick_of(const std::vector<std::string>& v) {
        return v[pick(0, v.size() - 1)];
    }

    std::string random_words() {
        std::string line;
        // Zero to six words, joined by single spaces. Zero gives an empty line.
        for (std::size_t i = 0, n = pick(0, 6); i < n; ++i)
            line += (i ? " " : "") + pick_of(kWords);
        return line;
    }

    // Applies 1 to 4 random edits: insert one character, delete one, insert a spaced word, or
    // append a copy of the prefix before `at`.
    std::string mutate(std::string s) {
        static const std::string kChars = "'\"\\ -{}aZ7\t=#\x01\x7f\xc3\xa9";
        for (std::size_t i = 0, n = pick(1, 4); i < n; ++i) {
            // `at` may equal `s.size()`, so an insert can land at the end. On an empty string it
            // is 0, and a delete does nothing there.
            const std::size_t at = s.empty() ? 0 : pick(0, s.size());
            switch (pick(0, 3)) {
            case 0: s.insert(at, 1, kChars[pick(0, kChars.size() - 1)]); break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            case 2: s.insert(at, " " + pick_of(kWords) + " "); break;
            default: s += s.substr(0, at); break;
            }
        }
        return s;
    }

    // Matching is done on a lowercased copy, and a key word counts even inside a longer word. Any
    // "set_" replaces the whole line with "device -h". Any key group name gets " -h" appended, so
    // only help is printed.
    static std::string make_safe(std::string line) {
        std::string lower;
        for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("set_") != std::string::npos) return "device -h";
        static const char* kKeyWords[] = {"fido", "u2f",     "otp", "ndef",
                                          "piv",  "monitor", "qr",  "batch"};
        for (const char* w : kKeyWords)
            if (lower.find(w) != std::string::npos) return line + " -h";
        // Turns the literal command "exit" into something else, so the back end cannot end before
        // the driver sends it.
        if (lower == "exit") return "exi";
        return line;
    }

    // The same seed gives the same line sequence, so a failing run can be replayed.
    std::mt19937 rng_;  ///< deterministic per seed
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: front_soak BACKEND LINES [SEED] [-- BACKEND-ARGS...]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> cmd = {argv[1]};
    const long lines = std::atol(argv[2]);
    unsigned seed = 1;
    // Example: `front_soak ./back 5000 7 -- --sim` runs `./back --sim` with seed 7. Without a seed
    // before `--`, the seed stays 1.
    int i = 3;
    if (i < argc && std::string(argv[i]) != "--")
        seed = static_cast<unsigned>(std::atol(argv[i++]));
    if (i < argc && std::string(argv[i]) == "--") ++i;
    for (; i < argc; ++i) cmd.push_back(argv[i]);

    Child child = spawn(cmd);
    LineMaker maker(seed);
    long warm_rss = -1, peak_rss = 0;
    std::string buf;
    for (long n = 0; n < lines; ++n) {
        buf.clear();
        const std::string line = maker.next();
        // The line and the marker go out in one write, then the driver waits for the marker's
        // answer. That proves the back end read and answered the random line.
        if (!write_all(child.in, line + "\n" + kMarkerLine) || !read_until_marker(child.out, buf)) {
            std::fprintf(stderr, "FAIL: no answer after line %ld: [%s]\n", n, line.c_str());
            return 1;
        }
        if (n % 1000 == 1) ::kill(child.pid, SIGINT);  // console interrupts are ignored
        // The warm reading is taken after a tenth of the lines, so that start-up allocation is not
        // counted as growth.
        if (n == lines / 10) warm_rss = rss_kb(child.pid);
        if (n % 1000 == 0) peak_rss = std::max(peak_rss, rss_kb(child.pid));
    }
    // Taken before "exit", while the process still exists for /proc to read.
    const long end_rss = rss_kb(child.pid);
    // "exit" is written, then stdin is closed, then the driver waits for the child. This collects
    // the real exit status.
    write_all(child.in, "exit\n");
    ::close(child.in);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::printf("lines=%ld warm_rss_kb=%ld end_rss_kb=%ld peak_rss_kb=%ld\n", lines, warm_rss,
                end_rss, std::max(peak_rss, end_rss));
    // The back end must end by itself with status 0; a signal death or a non-zero code fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "FAIL: back end ended with status %d\n", status);
        return 1;
    }
    // Growth over 1024 kB between the warm and end readings fails. The check is skipped when no
    // warm reading was taken (-1).
    if (warm_rss > 0 && end_rss - warm_rss > 1024) {
        std::fprintf(stderr, "FAIL: memory grew by %ld kB\n", end_rss - warm_rss);
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
