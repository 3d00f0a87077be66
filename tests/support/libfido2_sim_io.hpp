// libfido2 on the in-process simulated authenticator: I/O hooks (fido_dev_set_io_functions)
// that carry its HID reports to and from a CTAPHID function, with no device node. Shared by the
// tests and benchmarks that set libfido2 and qzfido2 on one simulated key.
#pragma once

#include <fido.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/fido/ctaphid_function.hpp"

namespace qz::testing {

namespace libfido2_sim_detail {

inline void* open(const char* path) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::stoull(path, nullptr, 16)));
}
inline void close(void*) {}
inline int read(void* h, unsigned char* buf, size_t len, int ms) {
    if (len < qz::sim::ctaphid::REPORT_SIZE) return -1;
    return static_cast<qz::sim::CtaphidFunction*>(h)->next_report(buf, ms)
               ? int(qz::sim::ctaphid::REPORT_SIZE)
               : -1;
}
inline int write(void* h, const unsigned char* buf, size_t len) {
    if (len != qz::sim::ctaphid::REPORT_SIZE + 1) return -1;
    static_cast<qz::sim::CtaphidFunction*>(h)->receive(buf + 1);  // skip report ID 0
    return int(len);
}

}  // namespace libfido2_sim_detail

/// The hooks: the path given to fido_dev_open names the CTAPHID function (libfido2_sim_path).
inline const fido_dev_io_t& libfido2_sim_io() {
    static const fido_dev_io_t io{libfido2_sim_detail::open, libfido2_sim_detail::close,
                                  libfido2_sim_detail::read, libfido2_sim_detail::write};
    return io;
}

/// The path that opens `fn` through libfido2_sim_io(): its address in hexadecimal.
inline std::string libfido2_sim_path(qz::sim::CtaphidFunction& fn) {
    char path[32];
    std::snprintf(path, sizeof path, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&fn)));
    return path;
}

}  // namespace qz::testing
