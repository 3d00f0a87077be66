// The card side of the reader-driver link.
#include "sim/serve/card_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "sim/serve/ifd/card_link.hpp"
#include "sim/key/sim_key.hpp"

namespace qz::sim {

namespace {

/// Runs the idle hook when there is one.
void run_idle(const CardServerHooks& hooks) {
    if (hooks.idle) hooks.idle();
}

/// Answers one frame of the driver; false when the link must drop.
bool answer_frame(int fd, std::uint8_t type, const std::vector<std::uint8_t>& in, SimKey& key) {
    key.settle();
    if (type == link::POWER_UP) {
        key.power_on_ccid();
        return link::send_frame(fd, link::ANSWER, key.atr());
    }
    if (type == link::POWER_DOWN) return link::send_frame(fd, link::ANSWER, {});
    if (type != link::TRANSMIT) return false;
    auto answer = key.transmit(Channel::Ccid, in);
    if (!key.plugged()) return false;  // vanished mid-command: the link drops
    return answer ? link::send_frame(fd, link::ANSWER, *answer)
                  : link::send_frame(fd, link::NO_ANSWER, {});
}

/// Serves one connection until it closes, the key vanishes or `stop` is set.
void serve_connection(int fd, const CardServerHooks& hooks, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) {
            run_idle(hooks);
            continue;
        }
        std::uint8_t type = 0;
        std::vector<std::uint8_t> in;
        if (!link::recv_frame(fd, type, in, 5000)) return;  // hang-up or broken frame
        run_idle(hooks);
        auto key = hooks.key();
        if (!key || !answer_frame(fd, type, in, *key)) return;
    }
}

}  // namespace

int listen_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void serve_card_link(int listen_fd, const CardServerHooks& hooks, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd pfd{listen_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) {
            run_idle(hooks);
            continue;
        }
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_connection(fd, hooks, stop);
        ::close(fd);
        if (hooks.after_connection) hooks.after_connection();
    }
}

}  // namespace qz::sim
