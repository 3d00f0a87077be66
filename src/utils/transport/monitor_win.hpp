// The key monitor thread: polls the USB bus twice a second and reports when the number of
// the maker's keys changes. It reaches the layers above it only through MonitorHooks (the
// records it reports, the cross-process lock around a bus listing), and keeps the fields
// the identification of the attached key fills in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qorvan {

/// What a bus poll saw change.
enum class MonitorEvent {
    ARRIVED,  ///< the count became 1 and a transport found the key
    LEFT,     ///< the count became 0
    SEVERAL,  ///< the count became 2 or more
};

/// The monitor thread's doors upward, set by whoever creates the thread object.
struct MonitorHooks {
    /// Reports an event (prints its record); none: events are dropped.
    std::function<void(MonitorEvent)> report;
    /// Runs `listing` with the cross-process lock held; none: runs it as is.
    std::function<void(const std::function<void()>& listing)> under_lock;
};

/// The product and vendor ID of the last key a bus poll saw, kept as one value so that a
/// reader never sees one half updated.
struct alignas(std::uint32_t) KeyIds {  // four bytes, aligned: a lock-free atomic
    std::uint16_t pid = 0;              ///< product ID; 0: none
    std::uint16_t vid = 0;              ///< vendor ID; 0: none
};

/// One monitor thread object: poll state and the identification fields it keeps.
/// The string fields are touched only with transport_mutex() held.
class monitor_win_thread {
public:
    static constexpr unsigned kPollMs = 500;  ///< wait between two bus polls

    explicit monitor_win_thread(MonitorHooks hooks = {}) : hooks_(std::move(hooks)) {}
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
    /// Product and vendor ID of the last key polled (both 0: none).
    KeyIds key_ids() const { return ids_.load(); }

    std::atomic<bool> is_stop{false};           ///< stop request
    std::string atr;                            ///< ATR (upper-case hex) or empty
    std::string serial_number;                  ///< serial number, empty when unknown
    std::string cos_version;                    ///< firmware version, empty when unknown
    std::vector<std::string> transport_list;    ///< interfaces found by the identification
    std::vector<std::string> application_list;  ///< applications found by the identification
    std::string cplc;                           ///< first 6 CPLC bytes as 12 hex digits, or empty
    std::string key_index;                      ///< 8 hex digits, or empty
    std::optional<std::uint64_t> seen_hid_search;   ///< HID search the fields were read under
    std::optional<std::uint64_t> seen_ccid_search;  ///< card search the fields were read under

private:
    void run();
    /// One bus poll: the number of the maker's keys (IDs of the last one kept).
    std::size_t poll_bus();
    void on_count(std::size_t count);
    void wait_poll();
    void report(MonitorEvent e) const;

    MonitorHooks hooks_;         ///< doors to the layers above
    std::atomic<KeyIds> ids_{};  ///< last key polled
    std::thread thread_;         ///< the polling thread, when started
};

}  // namespace qorvan
