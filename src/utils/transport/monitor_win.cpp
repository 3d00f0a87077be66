// Key monitor thread: bus polls, events, the fields' reset.
#include "utils/transport/monitor_win.hpp"

#include <mutex>

#include "utils/platform/definition.hpp"
#include "utils/platform/ports.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/transport/transports.hpp"

namespace qorvan {

using qz::port::platform;

// stop comes before join, so the thread leaves its loop within one 100 ms sleep step.
monitor_win_thread::~monitor_win_thread() {
    stop();
    join();
}

void monitor_win_thread::start() {
    // is_stop is cleared before the thread starts, so a stop() left from an earlier run does not
    // end the new thread at once.
    is_stop = false;
    thread_ = std::thread([this] { run(); });
}

void monitor_win_thread::join() {
    // Skipping the join when called from the polling thread itself avoids the deadlock error
    // std::thread raises for a self-join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void monitor_win_thread::init_value() {
    release_transports();
    ids_ = KeyIds{};
    atr.clear();
    serial_number.clear();
    cos_version.clear();
    transport_list.clear();
    application_list.clear();
    cplc.clear();
    key_index.clear();
    seen_hid_search.reset();
    seen_ccid_search.reset();
}

void monitor_win_thread::report(MonitorEvent e) const {
    if (hooks_.report) hooks_.report(e);
}

void monitor_win_thread::run() {
    {
        // Transports are released under transport_mutex, the same lock that guards the string
        // fields.
        std::lock_guard<std::recursive_mutex> hold(transport_mutex());
        release_transports();
    }
    // Starting from 0 means no key at start reports nothing, while a key already attached is
    // reported on the first poll.
    std::size_t previous = 0;
    while (!is_stop) {
        try {
            const std::size_t count = poll_bus();
            if (count != previous) {
                previous = count;
                on_count(count);
            }
        } catch (const std::exception&) {
            // A failing poll is skipped; the next one looks again.
        }
        wait_poll();
    }
    std::lock_guard<std::recursive_mutex> hold(transport_mutex());
    init_value();
}

std::size_t monitor_win_thread::poll_bus() {
    std::size_t count = 0;
    const auto listing = [&] {
        // Starting from the stored IDs keeps them unchanged when no key is listed; with several
        // keys, the last one listed wins.
        KeyIds last = ids_.load();
        for (const auto& d : platform().usb->list_devices()) {
            if (!is_qz_key(d.vendor_id, d.product_id)) continue;
            ++count;
            last = KeyIds{d.product_id, d.vendor_id};
        }
        ids_ = last;
    };
    if (hooks_.under_lock)
        hooks_.under_lock(listing);
    else
        listing();
    return count;
}

void monitor_win_thread::on_count(std::size_t count) {
    if (count == 0) {
        report(MonitorEvent::LEFT);
        std::lock_guard<std::recursive_mutex> hold(transport_mutex());
        init_value();
    } else if (count == 1) {
        bool found;
        {
            std::lock_guard<std::recursive_mutex> hold(transport_mutex());
            // Using `|` rather than `||` runs both searches, so each transport updates its state
            // even when the HID search already found the key.
            found = !m_hid_obj().find().empty() | !m_ccid_obj().find().empty();
        }
        // previous is already 1 here, so a key that neither transport finds is not searched again
        // until the count changes.
        if (found) report(MonitorEvent::ARRIVED);
    } else {
        report(MonitorEvent::SEVERAL);
    }
}

void monitor_win_thread::wait_poll() {
    // In five steps, so that a stop request is seen within 0.1 s.
    for (unsigned waited = 0; waited < kPollMs && !is_stop; waited += 100)
        platform().clock->sleep_ms(100);
}

}  // namespace qorvan
