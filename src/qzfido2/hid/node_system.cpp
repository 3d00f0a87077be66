// The real NodeApi of the BSD backends: plain system calls, nothing else.
#include "qzfido2/hid/node.hpp"

#if defined(__FreeBSD__) || defined(__OpenBSD__)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sysctl.h>
#include <unistd.h>

namespace qzfido2::hid {

namespace {

// The system's own calls behind NodeApi.
class SystemNodeApi : public NodeApi {
public:
    std::vector<std::string> list_directory(const std::string& dir) override {
        std::vector<std::string> names;
        // A directory that cannot be opened gives an empty list. Names come in readdir order, with
        // "." and ".." left out.
        DIR* d = ::opendir(dir.c_str());
        if (!d) return names;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
        return names;
    }
    int open(const std::string& path, bool read_write) override {
        // O_CLOEXEC keeps the descriptor out of child processes.
        return ::open(path.c_str(), (read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    int poll_readable(int fd, int timeout_ms) override {
        pollfd p{fd, POLLIN, 0};
        // Only readability is asked for. The result is the count of ready descriptors, 0 on
        // time-out and negative on error.
        return ::poll(&p, 1, timeout_ms);
    }
    ssize_t read(int fd, std::span<uint8_t> buf) override {
        return ::read(fd, buf.data(), buf.size());
    }
    ssize_t write(int fd, std::span<const uint8_t> buf) override {
        return ::write(fd, buf.data(), buf.size());
    }
    int sysctl_by_name(const std::string& name, char* buf, size_t& len) override {
#if defined(__FreeBSD__)
        // len carries the buffer size in and the stored byte count out.
        return ::sysctlbyname(name.c_str(), buf, &len, nullptr, 0);
#else
        (void)name, (void)buf, (void)len;
        // On OpenBSD this always fails, so enumerate_node finds no node there.
        return -1;
#endif
    }
};

}  // namespace

NodeApi& system_node_api() {
    // A function-local static gives one shared instance, initialised on the first call.
    static SystemNodeApi api;
    return api;
}

}  // namespace qzfido2::hid

#endif  // __FreeBSD__ || __OpenBSD__
