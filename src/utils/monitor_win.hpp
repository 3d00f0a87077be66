// The key monitor: a thread that polls the USB bus twice a second and prints a record
// when the number of the maker's keys changes, and the identification of the attached
// key (model, interfaces, applications, serial number, firmware version).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorvan/record.hpp"
#include "utils/apdu_channel.hpp"

namespace qorvan {

/// One monitor thread object: poll state and the identification fields it keeps.
/// The fields are touched only with transport_mutex() held (pid_vid is atomic).
class monitor_win_thread {
public:
    static constexpr unsigned kPollMs = 500; ///< wait between two bus polls

    monitor_win_thread() = default;
    ~monitor_win_thread();
    monitor_win_thread(const monitor_win_thread&) = delete;
    monitor_win_thread& operator=(const monitor_win_thread&) = delete;

    /// Starts the polling thread.
    void start();
    /// Asks the thread to stop; it ends after its current poll.
    void stop() { is_stop = true; }
    /// Waits for the thread to end (after stop()).
    void join();
    /// Resets every field and releases both transports.
    void init_value();
    /// Identifies the attached key: the record to print, or nothing.
    std::optional<Record> deviceinfo();

    std::atomic<bool> is_stop{false};       ///< stop request
    /// Product ID (high 16 bits) and vendor ID (low 16 bits) of the last key polled, one
    /// value so that a reader never sees one key's product ID with another's vendor ID;
    /// 0: none.
    std::atomic<std::uint32_t> pid_vid{0};
    std::string atr;                        ///< ATR (upper-case hex) or empty
    std::string serial_number;              ///< serial number, empty when unknown
    std::string cos_version;                ///< firmware version, empty when unknown
    std::vector<std::string> transport_list;   ///< interfaces found by the identification
    std::vector<std::string> application_list; ///< applications found by the identification
    std::string cplc;                       ///< first 6 CPLC bytes as 12 hex digits, or empty
    std::string key_index;                  ///< 8 hex digits, or empty

private:
    void run();
    /// One bus poll: the number of the maker's keys (pid/vid of the last one kept).
    std::size_t poll_bus();
    void on_count(std::size_t count);
    void wait_poll();

    std::string read_serial(ApduChannel& ch);
    std::string read_cos_version(ApduChannel& ch);
    void read_cplc_and_key_index(ApduChannel& ch);
    void identify_over(ApduChannel& ch, bool smart_card);
    void hid_app_probe(ApduChannel& ch);
    void ccid_app_probe(ApduChannel& ch);

    std::thread thread_; ///< the polling thread, when started
};

/// The current monitor thread object (created, not started, on first use).
monitor_win_thread& current_monitor();
/// `monitor start`: stops the current thread, makes a new one current and starts it.
void start_monitor();
/// `monitor stop` and the end of the back end: asks the current thread to stop and
/// waits for it.
void stop_monitor();

} // namespace qorvan
