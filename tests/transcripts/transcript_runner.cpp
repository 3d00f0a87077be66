// Runs one transcript against the built back end and compares its output byte for byte.
//
//   transcript_runner BACKEND TRANSCRIPT.txt
//
// Transcript format (one file per scenario):
//   - Header, before the first input line: lines starting with "#! " are directives,
//     other lines starting with "#" and blank lines are comments.
//       #! args: --simulate {tmp}/state.json   back-end arguments, split at blanks
//       #! env: NAME=VALUE                      an environment variable for the back end
//     "{tmp}" is a fresh private directory (also the back end's working directory),
//     "{dir}" the folder of the transcript.
//   - Then, in order: "> TEXT" is a line written to the back end's standard input
//     (">" alone writes an empty line); every other line is one expected output line.
// All input is written at once and standard input is then closed (end of input ends the
// back end unless the transcript says "exit" first). The back end's whole standard
// output must equal the expected lines, each followed by a line feed, and it must exit
// with status 0.
#include <fcntl.h>

#include "../support/child_process.hpp"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

/// A parsed transcript.
struct Transcript {
    std::vector<std::string> args;  ///< back-end arguments
    std::vector<std::string> env;   ///< NAME=VALUE additions
    std::string input;              ///< standard input
    std::string expected;           ///< expected standard output
};

std::string substitute(std::string s, const std::string& tmp, const std::string& dir) {
    for (const auto& [key, value] :
         {std::pair{std::string("{tmp}"), tmp}, std::pair{std::string("{dir}"), dir}})
        for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
            s.replace(at, key.size(), value);
    return s;
}

Transcript parse(const std::string& path, const std::string& tmp) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::string dir = fs::path(path).parent_path().string();
    Transcript t;
    bool body = false;
    std::string line;
    while (std::getline(in, line)) {
        const bool is_input = line == ">" || line.rfind("> ", 0) == 0;
        if (!body && !is_input) {
            if (line.rfind("#! args:", 0) == 0) {
                std::istringstream words(line.substr(8));
                for (std::string w; words >> w;) t.args.push_back(substitute(w, tmp, dir));
            } else if (line.rfind("#! env:", 0) == 0) {
                std::string kv = line.substr(7);
                kv.erase(0, kv.find_first_not_of(' '));
                t.env.push_back(substitute(kv, tmp, dir));
            } else if (!line.empty() && line[0] != '#') {
                throw std::runtime_error("expected output before the first input line: " + line);
            }
            continue;
        }
        body = true;
        if (is_input)
            t.input += (line.size() > 2 ? line.substr(2) : "") + "\n";
        else
            t.expected += line + "\n";
    }
    return t;
}

/// Runs the back end; returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& backend, const Transcript& t,
                                const std::string& tmp) {
    std::vector<std::string> argv{backend};
    argv.insert(argv.end(), t.args.begin(), t.args.end());
    const qz::testing::Child child = qz::testing::spawn_child(argv, [&] {
        if (::chdir(tmp.c_str()) != 0) ::_exit(126);
        for (const auto& kv : t.env) ::putenv(const_cast<char*>(kv.c_str()));
    });
    const pid_t pid = child.pid;
    // Write input and read output together, so a large output cannot block the child.
    std::string out;
    std::size_t written = 0;
    int in_fd = child.in;
    if (t.input.empty()) ::close(in_fd), in_fd = -1;
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{child.out, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const int n = ::poll(fds, in_fd >= 0 ? 2 : 1, 120000);
        if (n <= 0) {
            ::kill(pid, SIGKILL);
            throw std::runtime_error("back end silent for 120 s; output so far:\n" + out);
        }
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = ::write(in_fd, t.input.data() + written,
                                      std::min<std::size_t>(PIPE_BUF, t.input.size() - written));
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w <= 0 || written == t.input.size()) ::close(in_fd), in_fd = -1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t r = ::read(child.out, buf, sizeof buf);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(child.out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {out, status};
}

std::string escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n\n";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

/// Prints the first differing line with its number.
void report_difference(const std::string& expected, const std::string& actual) {
    std::istringstream e(expected), a(actual);
    std::string le, la;
    for (int n = 1;; ++n) {
        const bool ge = static_cast<bool>(std::getline(e, le));
        const bool ga = static_cast<bool>(std::getline(a, la));
        if (!ge && !ga) break;
        if (ge != ga || le != la) {
            std::fprintf(stderr,
                         "first difference at output line %d:\n  expected: %s\n  actual:   %s\n", n,
                         ge ? escaped(le).c_str() : "(end of output)",
                         ga ? escaped(la).c_str() : "(end of output)");
            break;
        }
    }
    std::fprintf(stderr, "---- expected\n%s---- actual\n%s----\n", escaped(expected).c_str(),
                 escaped(actual).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: transcript_runner BACKEND TRANSCRIPT\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/qz_transcript_XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    const std::string tmp = tmpl;
    int rc = 0;
    try {
        const Transcript t = parse(argv[2], tmp);
        const auto [out, status] = run(fs::absolute(argv[1]).string(), t, tmp);
        if (out != t.expected) {
            report_difference(t.expected, out);
            rc = 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "back end ended with status 0x%x\n", status);
            rc = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    fs::remove_all(tmp);
    return rc;
}
