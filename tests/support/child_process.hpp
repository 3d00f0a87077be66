// Starting the built back end as the controlling application does: a child process with
// pipes on its standard input and output. Shared by the transcript runner, the soak
// driver and the whole-process benchmark.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qz::testing {

/// A child process with pipes on its standard input and output.
struct Child {
    pid_t pid = -1;  ///< process id
    int in = -1;     ///< its standard input (we write)
    int out = -1;    ///< its standard output (we read)
};

/// Starts argv[0] with argv. In the child, `prepare()` runs just before exec (change
/// directory, set the environment); a child that cannot exec exits with status 127.
/// Throws std::runtime_error when the pipes or the process cannot be made.
template <class Prepare>
Child spawn_child(const std::vector<std::string>& argv, Prepare prepare) {
    int to[2], from[2];
    if (::pipe(to) != 0) throw std::runtime_error("pipe");
    if (::pipe(from) != 0) {
        ::close(to[0]);
        ::close(to[1]);
        throw std::runtime_error("pipe");
    }
    Child c;
    c.pid = ::fork();
    if (c.pid < 0) throw std::runtime_error("fork");
    if (c.pid == 0) {
        ::dup2(to[0], 0);
        ::dup2(from[1], 1);
        ::close(to[0]);
        ::close(to[1]);
        ::close(from[0]);
        ::close(from[1]);
        prepare();
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
}

/// Starts argv[0] with argv, nothing to prepare.
inline Child spawn_child(const std::vector<std::string>& argv) {
    return spawn_child(argv, [] {});
}

}  // namespace qz::testing
