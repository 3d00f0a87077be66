// The debug trace (QZ_Logger), the configuration file read at start-up, and the rule for
// what an APDU trace may show (never a command's data field or an answer's data, except
// for SELECT).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorvan {

/// Process-wide debug trace, off unless the configuration switches it on at start-up.
class QZ_Logger {
public:
    /// Sets the switch.
    static void setDebug(bool flag);
    /// The switch.
    static bool isDebug();
    /// Appends one entry when the switch is on. Never throws: an entry that cannot be
    /// written (a link, another owner, not a regular file, no permission, disk full) is
    /// dropped, so the trace never changes what a traced operation does. Returns true
    /// when the entry was written.
    static bool d(const std::string& title, const std::string& message) noexcept;
    /// The trace file path (default "/tmp/QZ_Log.txt"; tests use their own).
    static void set_path(const std::string& path);
    static std::string path();
    /// One entry: 30-column time stamp, title, line end, message, line end, empty line.
    static std::string format_entry(std::chrono::system_clock::time_point when,
                                    std::string_view title, std::string_view message);
};

/// Default configuration file path.
inline constexpr const char* DEFAULT_CONFIG_PATH = "/tmp/Config.ini";

/// True when the INI file at `path` sets [system] debug = TRUE (any case). A missing or
/// unreadable file, a file not owned by the current user, anything but a regular file (a
/// FIFO is never waited on), or any other value gives false.
bool read_debug_switch(const std::string& path);
/// Start-up: reads `path` and calls QZ_Logger::setDebug(true) when it says so.
void load_config(const std::string& path = DEFAULT_CONFIG_PATH);

/// Trace line of a command APDU: "------>: " + the whole APDU text for SELECT (INS A4)
/// or a command without data; else the header as 8 hex digits and " (n data bytes)".
std::string trace_command_line(const std::vector<std::uint8_t>& apdu);
/// Same for APDU text (hexadecimal, either case; blanks ignored).
std::string trace_command_line(std::string_view apdu_text);
/// Trace line of an answer: "<------: (n bytes) " + the status word in at least
/// `hex_width` upper-case hex digits (4 for APDUs, 2 for keyboard-interface exchanges).
std::string trace_answer_line(std::size_t n, std::uint32_t sw, int hex_width = 4);

}  // namespace qorvan
