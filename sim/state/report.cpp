// Messages of the simulated key on standard error and in the trace.
#include "sim/state/report.hpp"

#include <unistd.h>

#include <cerrno>

#include "utils/platform/qz_logger.hpp"

namespace qz::sim {

void report(const std::string& text) {
    const std::string line = "qz-sim: " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    try {
        if (qorvan::QZ_Logger::isDebug()) qorvan::QZ_Logger::d("qz-sim", text);
    } catch (...) {
        // a trace that cannot be written changes nothing
    }
}

}  // namespace qz::sim
