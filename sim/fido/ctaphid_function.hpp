// Device side of CTAPHID (CTAP 2.1 §11.2) for one FIDO HID interface of the simulated key.
//
// The host writes 64-byte output reports with receive(); the function reassembles messages
// per channel, answers INIT/PING/WINK/LOCK at once, and hands MSG (ISO 7816 APDUs) and CBOR
// (CTAP2 requests) to pluggable handlers that run on a worker thread. While a handler runs,
// a timer thread emits KEEPALIVE reports every `keepalive_ms`. Answers are queued as 64-byte
// input reports that the host takes with next_report(). No I/O of its own: the FUSE node and
// the in-process connection sit on top of it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qz::sim {

/// CTAPHID command codes and the error codes the device side sends (CTAP 2.1 §11.2.9).
namespace ctaphid {
inline constexpr std::uint8_t PING = 0x01, MSG = 0x03, LOCK = 0x04, INIT = 0x06, WINK = 0x08,
                              CBOR = 0x10, CANCEL = 0x11, KEEPALIVE = 0x3B, ERROR = 0x3F;
inline constexpr std::uint8_t ERR_INVALID_CMD = 0x01, ERR_INVALID_PAR = 0x02,
                              ERR_INVALID_LEN = 0x03, ERR_INVALID_SEQ = 0x04,
                              ERR_MSG_TIMEOUT = 0x05, ERR_CHANNEL_BUSY = 0x06,
                              ERR_LOCK_REQUIRED = 0x0A, ERR_INVALID_CHANNEL = 0x0B,
                              ERR_OTHER = 0x7F;
inline constexpr std::uint8_t CAP_WINK = 0x01, CAP_LOCK = 0x02, CAP_CBOR = 0x04, CAP_NMSG = 0x08;
inline constexpr std::uint8_t STATUS_PROCESSING = 1, STATUS_UPNEEDED = 2;
inline constexpr std::uint32_t BROADCAST_CID = 0xFFFFFFFF;
inline constexpr std::size_t REPORT_SIZE = 64;
/// Largest message 64-byte reports can frame: 57 + 128 * 59 bytes.
inline constexpr std::size_t MAX_MESSAGE = 7609;
}  // namespace ctaphid

/// What a running handler sees of its transaction: it may change the keep-alive status
/// (UPNEEDED while it waits for a touch) and learn that the host sent CANCEL.
class HandlerContext {
public:
    virtual ~HandlerContext() = default;
    /// Sets the status byte of the keep-alives sent from now on (PROCESSING or UPNEEDED).
    virtual void set_status(std::uint8_t status) = 0;
    /// True once the host cancelled this transaction.
    virtual bool cancelled() const = 0;
    /// Waits up to `timeout` for a cancel; true when cancelled (at once if already so).
    virtual bool wait_cancelled(std::chrono::milliseconds timeout) = 0;
};

/// Device side of CTAPHID for one FIDO HID interface. Thread-safe.
class CtaphidFunction {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Report = std::array<std::uint8_t, ctaphid::REPORT_SIZE>;
    /// Handles one APDU from a CTAPHID MSG; returns response data followed by SW1 SW2.
    using ApduHandler = std::function<Bytes(const Bytes& apdu)>;
    /// Handles one CTAP2 request (command byte + CBOR); returns status byte + CBOR.
    using CborHandler = std::function<Bytes(const Bytes& request, HandlerContext& ctx)>;
    /// Called on WINK (the simulated key may blink a LED in its log).
    using WinkHandler = std::function<void()>;

    /// Device identity and timing of the interface.
    struct Config {
        std::uint8_t protocol_version = 2;      ///< CTAPHID protocol version reported by INIT
        std::uint8_t version_major = 5;         ///< device version, major (INIT answer)
        std::uint8_t version_minor = 4;         ///< device version, minor (INIT answer)
        std::uint8_t version_build = 3;         ///< device version, build (INIT answer)
        bool lock_supported = true;             ///< offer CTAPHID_LOCK (capability bit LOCK)
        int keepalive_ms = 100;                 ///< interval of KEEPALIVE reports while busy
        int message_timeout_ms = 500;           ///< a partial message older than this is dropped
                                                ///< with ERR_MSG_TIMEOUT (CTAP 2.1 §11.2.4)
        std::size_t max_channels = 64;          ///< channels kept; the oldest is reused beyond
        std::size_t max_queued_reports = 4096;  ///< input reports kept for a slow host; the
                                                ///< oldest are dropped beyond (as a full pipe)
    };

    CtaphidFunction();
    explicit CtaphidFunction(Config config);
    ~CtaphidFunction();
    CtaphidFunction(const CtaphidFunction&) = delete;
    CtaphidFunction& operator=(const CtaphidFunction&) = delete;

    void set_apdu_handler(ApduHandler handler);
    void set_cbor_handler(CborHandler handler);
    void set_wink_handler(WinkHandler handler);

    /// Takes one 64-byte output report (without report ID) from the host.
    void receive(const std::uint8_t report[ctaphid::REPORT_SIZE]);
    /// Takes the next input report; waits up to `timeout_ms` (negative: forever).
    /// False on time-out or after shutdown().
    bool next_report(std::uint8_t out[ctaphid::REPORT_SIZE], int timeout_ms);
    /// True when an input report is waiting (for poll()).
    bool has_report() const;
    /// Called (outside the lock) whenever a report is queued; used for poll notification.
    void set_report_listener(std::function<void()> listener);

    /// USB re-plug: forgets channels, partial messages and queued reports; a running
    /// handler is cancelled and its answer dropped.
    void power_cycle();
    /// Wakes every waiter for good (later next_report() calls return false at once),
    /// cancels a running handler and waits until it has returned, so that the handlers'
    /// owners may go away afterwards. No handler runs after it.
    void shutdown();

    /// The capabilities byte INIT reports.
    std::uint8_t capabilities() const;

private:
    struct Partial;  // a message being reassembled
    struct Job;      // a complete MSG/CBOR request waiting for or in its handler
    class Context;

    using Clock = std::chrono::steady_clock;

    void handle_init_packet(std::uint32_t cid, const std::uint8_t* r);
    void handle_cont_packet(std::uint32_t cid, const std::uint8_t* r);
    void dispatch(std::uint32_t cid, std::uint8_t cmd, Bytes payload);
    void handle_init_cmd(std::uint32_t cid, const Bytes& payload);
    void handle_lock_cmd(std::uint32_t cid, const Bytes& payload);
    bool locked_by_other(std::uint32_t cid);
    void queue_message(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload);
    void queue_error(std::uint32_t cid, std::uint8_t code);
    void push_report(const Report& r);
    std::uint32_t allocate_channel();
    void worker_loop();
    void timer_loop();
    void run_job(std::unique_lock<std::mutex>& lk, std::shared_ptr<Job> job);
    void notify_listener();

    Config config_;
    ApduHandler apdu_handler_;
    CborHandler cbor_handler_;
    WinkHandler wink_handler_;
    std::function<void()> listener_;

    mutable std::mutex mu_;
    std::condition_variable out_cv_;    // input reports queued / shutdown
    std::condition_variable work_cv_;   // job queued / shutdown
    std::condition_variable timer_cv_;  // job, partial message or lock started / shutdown
    std::deque<Report> out_;
    std::map<std::uint32_t, Clock::time_point> channels_;  // allocated channel -> last use
    std::uint32_t next_cid_ = 1;
    std::unique_ptr<Partial> partial_;
    std::shared_ptr<Job> job_;      // the transaction in progress, if any
    std::uint64_t generation_ = 0;  // bumped by power_cycle(): stale answers are dropped
    std::uint32_t lock_cid_ = 0;
    Clock::time_point lock_until_{};
    bool stopping_ = false;
    bool running_ = false;             // a handler is executing on the worker
    std::condition_variable idle_cv_;  // running_ became false
    bool shut_ = false;
    std::thread worker_;
    std::thread timer_;
};

}  // namespace qz::sim
