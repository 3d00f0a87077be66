// The debug trace, the start-up configuration, and the APDU trace redaction rule.
#include "utils/platform/qz_logger.hpp"

#include <fcntl.h>
#include <ini.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "utils/codec/hex.hpp"

namespace qorvan {

namespace {

std::atomic<bool> g_debug{false};
std::mutex g_path_mutex;
std::string g_path = "/tmp/QZ_Log.txt";

/// Opens `path` without following a link and without blocking (a FIFO or a device in its
/// place must never hold the process up); the file must be a regular file owned by the
/// current user. Returns the descriptor or -1 with errno set.
int open_owned(const std::string& path, int flags, mode_t mode) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

/// Writes all of `text`; false when the file refuses part of it.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// True when the command carries nothing after its header but a length field without
/// data: CLA INS P1 P2, + Le (short), or + 00 Le1 Le2 (extended). Every other shape holds
/// bytes that may be data, whatever its length fields claim.
bool header_only(const std::vector<std::uint8_t>& apdu) {
    return apdu.size() <= 5 || (apdu.size() == 7 && apdu[4] == 0);
}

/// Number of data bytes of a command APDU (ISO 7816-4 cases 3 and 4, short and extended)
/// when its length fields agree with its size; otherwise every byte after the header and
/// the first length field, so a malformed command is never shown as data-free.
std::size_t data_field_size(const std::vector<std::uint8_t>& apdu) {
    const std::size_t n = apdu.size();
    if (apdu[4] != 0) {
        const std::size_t lc = apdu[4];
        return n == 5 + lc || n == 6 + lc ? lc : n - 5;
    }
    if (n < 7) return n - 5;
    const std::size_t lc = (std::size_t{apdu[5]} << 8) | apdu[6];
    return lc != 0 && (n == 7 + lc || n == 9 + lc) ? lc : n - 7;
}

struct IniResult {
    bool debug = false;  ///< [system] debug is TRUE
};

int ini_handler(void* user, const char* section, const char* name, const char* value) {
    auto* r = static_cast<IniResult*>(user);
    if (std::string(section) == "system" && ::strcasecmp(name, "debug") == 0)
        r->debug = ::strcasecmp(value, "true") == 0;
    return 1;
}

}  // namespace

void QZ_Logger::setDebug(bool flag) { g_debug = flag; }

bool QZ_Logger::isDebug() { return g_debug; }

void QZ_Logger::set_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = path;
}

std::string QZ_Logger::path() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    return g_path;
}

std::string QZ_Logger::format_entry(std::chrono::system_clock::time_point when,
                                    std::string_view title, std::string_view message) {
    const auto t = std::chrono::system_clock::to_time_t(when);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    std::string entry = stamp;
    if (entry.size() < 30) entry.append(30 - entry.size(), ' ');
    entry.append(title);
    entry += '\n';
    entry.append(message);
    entry += "\n\n";
    return entry;
}

bool QZ_Logger::d(const std::string& title, const std::string& message) noexcept {
    if (!isDebug()) return false;
    try {
        const std::string entry = format_entry(std::chrono::system_clock::now(), title, message);
        const int fd = open_owned(path(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0) return false;  // the trace never changes what the traced operation does
        const bool written = write_all(fd, entry);
        ::close(fd);
        return written;
    } catch (...) {
        return false;  // out of memory while formatting: the entry is dropped
    }
}

bool read_debug_switch(const std::string& path) {
    const int fd = open_owned(path, O_RDONLY, 0);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        ::close(fd);
        return false;
    }
    IniResult result;
    const int rc = ::ini_parse_file(f, ini_handler, &result);
    std::fclose(f);
    return rc == 0 && result.debug;
}

void load_config(const std::string& path) {
    if (read_debug_switch(path)) QZ_Logger::setDebug(true);
}

std::string trace_command_line(const std::vector<std::uint8_t>& apdu) {
    if (apdu.size() < 4 || apdu[1] == 0xA4 || header_only(apdu))
        return "------>: " + hex::encode(apdu);
    return "------>: " + hex::encode({apdu.data(), 4}) + " (" +
           std::to_string(data_field_size(apdu)) + " data bytes)";
}

std::string trace_command_line(std::string_view apdu_text) {
    const auto bytes = hex::try_decode(hex::strip_blanks(apdu_text));
    return bytes ? trace_command_line(*bytes) : "------>: (not an APDU)";
}

std::string trace_answer_line(std::size_t n, std::uint32_t sw, int hex_width) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<------: (%zu bytes) %0*X", n, hex_width, sw);
    return buf;
}

}  // namespace qorvan
