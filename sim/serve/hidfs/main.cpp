// qz-hidfs: serves the FIDO HID interface of one or more simulated keys as hidraw-like nodes
// (hidraw0, hidraw1, ...) in a directory, through FUSE. Each key is loaded from (or created
// in) its state file and saved there as it changes. Runs in the foreground until SIGINT,
// SIGTERM or SIGHUP, then unmounts.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sim/serve/card_server.hpp"
#include "sim/serve/hidfs/hidfs.hpp"
#include "sim/state/profile.hpp"
#include "sim/key/sim_key.hpp"

namespace {

const char* USAGE =
    "Usage: qz-hidfs [--profile NAME] [--user NAME] [--card-socket PATH] MOUNT-DIR STATE-FILE\n"
    "                [STATE-FILE...]\n"
    "  Serves one hidraw-like node per state file in MOUNT-DIR (hidraw0, hidraw1, ...).\n"
    "  --profile NAME      key model for state files that do not exist yet (default: full)\n"
    "  --user NAME         the one user who may open the nodes (name or numeric uid;\n"
    "                      default: the user running qz-hidfs); nobody else can, not even root\n"
    "  --card-socket PATH  also serve the first key's smart-card interface to the project's\n"
    "                      reader driver (pcscd) on this UNIX socket\n";

/// The owner named on the command line: a user name or a numeric uid (with that user's
/// group when the uid has an entry, else the serving user's group).
qz::sim::hidfs::NodeOwner owner_named(const std::string& name) {
    if (const passwd* pw = ::getpwnam(name.c_str())) return {pw->pw_uid, pw->pw_gid};
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() < 10) {
        const auto uid = static_cast<uid_t>(std::stoul(name));
        if (const passwd* pw = ::getpwuid(uid)) return {uid, pw->pw_gid};
        return {uid, ::getegid()};
    }
    throw std::runtime_error("no such user: " + name);
}

/// Serves the first key's smart-card interface on a thread while the nodes are mounted.
class CardThread {
public:
    CardThread(const std::string& path, std::shared_ptr<qz::sim::SimKey> key) : path_(path) {
        // Only the serving user (root's pcscd) may connect: the socket is made mode 0600.
        const mode_t mask = ::umask(077);
        fd_ = qz::sim::listen_unix(path);
        ::umask(mask);
        if (fd_ < 0)
            throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
        hooks_.key = [key] { return key; };
        thread_ = std::thread([this] { qz::sim::serve_card_link(fd_, hooks_, stop_); });
    }
    ~CardThread() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    CardThread(const CardThread&) = delete;
    CardThread& operator=(const CardThread&) = delete;

private:
    std::string path_;                ///< the socket file, removed at the end
    int fd_ = -1;                     ///< listening socket
    qz::sim::CardServerHooks hooks_;  ///< serves the one key
    std::atomic<bool> stop_{false};   ///< ends the serving thread
    std::thread thread_;              ///< the card server
};

}  // namespace

int main(int argc, char** argv) {
    std::string profile = "full";
    std::string user;
    std::string card_socket;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (a == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else if (a == "--card-socket" && i + 1 < argc) {
            card_socket = argv[++i];
        } else if (a == "--user" && i + 1 < argc) {
            user = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "qz-hidfs: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        const qz::sim::hidfs::NodeOwner owner =
            user.empty() ? qz::sim::hidfs::NodeOwner{::geteuid(), ::getegid()} : owner_named(user);
        const auto fallback = qz::sim::profile_by_name(profile);
        std::vector<std::shared_ptr<qz::sim::SimKey>> keys;
        std::vector<qz::sim::hidfs::NodeSpec> nodes;
        for (std::size_t i = 1; i < positional.size(); ++i) {
            auto key = qz::sim::SimKey::open(positional[i], fallback, nullptr, nullptr);
            const auto& p = key->profile();
            if (!(p.interfaces & qz::sim::iface::FIDO)) {
                std::fprintf(stderr, "qz-hidfs: %s: the key has no FIDO interface\n",
                             positional[i].c_str());
                return 1;
            }
            qz::sim::hidfs::NodeSpec spec;
            spec.file_name = "hidraw" + std::to_string(i - 1);
            spec.function = &key->ctaphid();
            spec.identity.vendor_id = p.vendor_id;
            spec.identity.product_id = p.product_id;
            spec.identity.name =
                p.fido.manufacturer + (p.fido.product.empty() ? "" : " " + p.fido.product);
            spec.identity.phys = "qz-hidfs/" + spec.file_name;
            spec.identity.uniq = p.usb_serial;
            nodes.push_back(spec);
            keys.push_back(std::move(key));
        }
        std::unique_ptr<CardThread> card;
        if (!card_socket.empty()) card = std::make_unique<CardThread>(card_socket, keys.front());
        qz::sim::hidfs::HidFs fs(std::move(nodes));
        std::fprintf(stderr, "qz-hidfs: serving %zu node(s) in %s\n", keys.size(),
                     positional[0].c_str());
        const int rc = fs.run(positional[0], owner);
        if (rc != 0) std::fprintf(stderr, "qz-hidfs: %s\n", std::strerror(rc));
        return rc == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qz-hidfs: %s\n", e.what());
        return 1;
    }
}
