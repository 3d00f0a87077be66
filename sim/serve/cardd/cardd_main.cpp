// qz-cardd: serves one simulated key's smart-card interface on a UNIX socket for the
// project's reader driver inside pcscd (frames of sim/serve/ifd/card_link.hpp).
//
//   qz-cardd --socket PATH [--state FILE] [--profile NAME] [--control FIFO]
//
// The key is loaded from (or created in) the state file; without one it lives in memory.
// --control takes the simulator's control lines ("fault ...", "touch ..."); a key that
// vanishes (fault) drops the link and comes back for the next connection. SIGTERM and
// SIGINT end the process and remove the socket.
#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/serve/card_server.hpp"
#include "sim/serve/simulator.hpp"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

struct Options {
    std::string socket, state, profile = "full", control;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--socket")
            o.socket = v;
        else if (a == "--state")
            o.state = v;
        else if (a == "--profile")
            o.profile = v;
        else if (a == "--control")
            o.control = v;
        else
            return false;
    }
    return !o.socket.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::cerr << "usage: qz-cardd --socket PATH [--state FILE] [--profile NAME] "
                     "[--control FIFO]\n";
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        qz::sim::Simulator sim(false);
        sim.plug(qz::sim::profile_by_name(o.profile), o.state);
        if (!o.control.empty()) sim.set_control_path(o.control);
        int lfd = qz::sim::listen_unix(o.socket);
        if (lfd < 0) {
            std::cerr << "qz-cardd: cannot listen on " << o.socket << ": " << std::strerror(errno)
                      << "\n";
            return 1;
        }
        qz::sim::CardServerHooks hooks;
        hooks.key = [&sim] { return sim.key(0); };
        hooks.idle = [&sim] { sim.poll_control(); };
        hooks.after_connection = [&sim] {
            if (!sim.key(0)) sim.replug();  // a vanished key returns for the next link
        };
        qz::sim::serve_card_link(lfd, hooks, g_stop);
        ::close(lfd);
        ::unlink(o.socket.c_str());
    } catch (const std::exception& e) {
        std::cerr << "qz-cardd: " << e.what() << "\n";
        ::unlink(o.socket.c_str());
        return 1;
    }
    return 0;
}
