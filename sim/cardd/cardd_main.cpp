// qz-cardd: serves one simulated key's smart-card interface on a UNIX socket for the
// project's reader driver inside pcscd (frames of sim/ifd/card_link.hpp).
//
//   qz-cardd --socket PATH [--state FILE] [--profile NAME] [--control FIFO]
//
// The key is loaded from (or created in) the state file; without one it lives in memory.
// --control takes the simulator's control lines ("fault ...", "touch ..."); a key that
// vanishes (fault) drops the link and comes back for the next connection. SIGTERM and
// SIGINT end the process and remove the socket.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/ifd/card_link.hpp"
#include "sim/simulator.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string socket, state, profile = "full", control;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--socket") o.socket = v;
        else if (a == "--state") o.state = v;
        else if (a == "--profile") o.profile = v;
        else if (a == "--control") o.control = v;
        else return false;
    }
    return !o.socket.empty();
}

int listen_on(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves one connection of the driver until it closes or the key vanishes.
void serve(qz::sim::Simulator& sim, int fd) {
    namespace link = qz::sim::link;
    while (!g_stop) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) {  // idle: run waiting control lines
            sim.poll_control();
            continue;
        }
        std::uint8_t type = 0;
        std::vector<std::uint8_t> in;
        if (!link::recv_frame(fd, type, in, 5000)) return;  // hang-up or broken frame
        sim.poll_control();
        auto key = sim.key(0);
        if (!key) return;
        key->settle();
        bool ok = true;
        if (type == link::POWER_UP) {
            key->power_on_ccid();
            ok = link::send_frame(fd, link::ANSWER, key->atr());
        } else if (type == link::POWER_DOWN) {
            ok = link::send_frame(fd, link::ANSWER, {});
        } else if (type == link::TRANSMIT) {
            auto answer = key->transmit(qz::sim::Channel::Ccid, in);
            if (!key->plugged()) return;  // vanished mid-command: the link drops
            ok = answer ? link::send_frame(fd, link::ANSWER, *answer)
                        : link::send_frame(fd, link::NO_ANSWER, {});
        } else {
            return;
        }
        if (!ok) return;
    }
}

} // namespace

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
        int lfd = listen_on(o.socket);
        if (lfd < 0) {
            std::cerr << "qz-cardd: cannot listen on " << o.socket << ": " << std::strerror(errno)
                      << "\n";
            return 1;
        }
        while (!g_stop) {
            pollfd pfd{lfd, POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) {
                sim.poll_control();
                continue;
            }
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(sim, fd);
            ::close(fd);
            if (!sim.key(0)) sim.replug();  // a vanished key returns for the next link
        }
        ::close(lfd);
        ::unlink(o.socket.c_str());
    } catch (const std::exception& e) {
        std::cerr << "qz-cardd: " << e.what() << "\n";
        ::unlink(o.socket.c_str());
        return 1;
    }
    return 0;
}
