// Runs one transcript against the built back end and compares its output byte for byte.
//
//   transcript_runner BACKEND TRANSCRIPT.txt [--json]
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
//
// With --json the back end also gets the start-up option --json: every output line that is
// a record in the transcript must then be one JSON object, read by a JSON parser, equal to
// the transcript's record in JSON form (bytes as hex, tuples as arrays); every other line
// is compared byte for byte.
#include <fcntl.h>

#include "tests/support/child_process.hpp"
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

#include <nlohmann/json.hpp>

#include "qorvan/front/record_json.hpp"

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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

/// The JSON-mode comparison: records as parsed JSON, other lines as text. Empty when equal,
/// else what differs.
std::string json_difference(const std::string& expected, const std::string& actual) {
    const auto want = lines_of(expected), got = lines_of(actual);
    if (want.size() != got.size())
        return "expected " + std::to_string(want.size()) + " lines, got " +
               std::to_string(got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string where = "output line " + std::to_string(i + 1) + ": ";
        if (want[i].rfind("{", 0) != 0) {
            if (want[i] != got[i]) return where + "expected " + want[i] + ", got " + got[i];
            continue;
        }
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(got[i]);
        } catch (const std::exception& e) {
            return where + "not JSON (" + e.what() + "): " + got[i];
        }
        if (!parsed.is_object()) return where + "not a JSON object: " + got[i];
        const auto wanted = nlohmann::json::parse(qorvan::to_json(qorvan::parse_repr(want[i])));
        if (parsed != wanted) return where + "expected " + wanted.dump() + ", got " + got[i];
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const bool json = argc == 4 && std::string(argv[3]) == "--json";
    if (argc != 3 && !json) {
        std::fprintf(stderr, "usage: transcript_runner BACKEND TRANSCRIPT [--json]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/qz_transcript_XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    const std::string tmp = tmpl;
    int rc = 0;
    try {
        Transcript t = parse(argv[2], tmp);
        if (json) t.args.push_back("--json");
        const auto [out, status] = run(fs::absolute(argv[1]).string(), t, tmp);
        if (json) {
            if (const std::string diff = json_difference(t.expected, out); !diff.empty()) {
                std::fprintf(stderr, "%s\n---- actual\n%s----\n", diff.c_str(), out.c_str());
                rc = 1;
            }
        } else if (out != t.expected) {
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
