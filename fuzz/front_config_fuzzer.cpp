// Fuzzes the start-up configuration file: the bytes become the file's content and go
// through the same reading as /tmp/Config.ini at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "utils/platform/qz_logger.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    static const std::string path = "/tmp/qz_fuzz_config_" + std::to_string(::getpid()) + ".ini";
    static const bool cleanup = [] { return std::atexit([] { ::unlink(path.c_str()); }) == 0; }();
    (void)cleanup;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    (void)qorvan::read_debug_switch(path);
    return 0;
}
