// Device side of CTAPHID (CTAP 2.1 §11.2): framing, channels, transactions, keep-alives.
#include "sim/fido/ctaphid_function.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

namespace qz::sim {

using namespace ctaphid;

namespace {

// Implements the device end of CTAPHID framing. receive() parses each 64-byte report under mu_:
// initialisation packets (bit 7 of byte 4 set) start messages, and continuation packets extend the
// single partial_. Complete messages are either answered at once by dispatch or become the single
// job_, which the worker thread runs outside the lock. The timer thread sends keep-alives and
// times out stalled messages. Every answer is split into reports by queue_message, queued in out_
// and taken by next_report. Here 64 − 7 gives 57 payload bytes after the 4-byte channel, command
// byte and 2-byte length.
constexpr std::size_t INIT_DATA = REPORT_SIZE - 7;  // payload bytes in an initialisation packet
// 64 − 5 gives 59 payload bytes after the channel and the sequence byte.
constexpr std::size_t CONT_DATA = REPORT_SIZE - 5;  // payload bytes in a continuation packet

std::uint32_t read_cid(const std::uint8_t* r) {
    // The channel id is the first four report bytes, big-endian.
    return (std::uint32_t(r[0]) << 24) | (std::uint32_t(r[1]) << 16) | (std::uint32_t(r[2]) << 8) |
           r[3];
}

void write_cid(std::uint8_t* r, std::uint32_t cid) {
    r[0] = std::uint8_t(cid >> 24);
    r[1] = std::uint8_t(cid >> 16);
    r[2] = std::uint8_t(cid >> 8);
    r[3] = std::uint8_t(cid);
}

}  // namespace

/// A request message being reassembled from an initialisation packet and its continuations.
struct CtaphidFunction::Partial {
    std::uint32_t cid = 0;
    std::uint8_t cmd = 0;
    // The length declared in the initialisation packet; reassembly ends once data reaches it.
    std::size_t total = 0;
    Bytes data;
    // Continuation packets must arrive numbered 0, 1, 2, … in this order.
    std::uint8_t next_seq = 0;
    // Moved forward on each continuation, so the timeout limits the gap between packets, not the
    // whole message.
    Clock::time_point deadline;
};

/// A complete MSG or CBOR request: queued for the worker, then running in its handler.
struct CtaphidFunction::Job {
    std::uint32_t cid = 0;
    std::uint8_t cmd = 0;
    Bytes payload;
    // Set by run_job so the worker loop does not start the same job twice.
    bool started = false;
    // Sent in each KEEPALIVE; the handler changes it through Context::set_status.
    std::uint8_t status = STATUS_PROCESSING;
    // Atomic so cancelled() can read it without taking mu_.
    std::atomic<bool> cancelled{false};
    std::condition_variable cancel_cv;
    Clock::time_point next_keepalive;
};

/// The handler's view of its job; shares the function's mutex.
class CtaphidFunction::Context : public HandlerContext {
public:
    // Holds the job by shared_ptr, so the job outlives job_.reset() from power_cycle or a
    // resynchronising INIT while the handler still runs.
    Context(CtaphidFunction& fn, std::shared_ptr<Job> job) : fn_(fn), job_(std::move(job)) {}
    void set_status(std::uint8_t status) override {
        // The timer thread reads status under mu_ when it builds keep-alives.
        std::lock_guard lk(fn_.mu_);
        job_->status = status;
    }
    bool cancelled() const override { return job_->cancelled.load(); }
    bool wait_cancelled(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(fn_.mu_);
        // Waits on mu_ because every canceller notifies while holding it; the predicate returns at
        // once if the cancel came earlier.
        return job_->cancel_cv.wait_for(lk, timeout, [&] { return job_->cancelled.load(); });
    }

private:
    CtaphidFunction& fn_;
    std::shared_ptr<Job> job_;
};

CtaphidFunction::CtaphidFunction() : CtaphidFunction(Config{}) {}

CtaphidFunction::CtaphidFunction(Config config) : config_(config) {
    // Both threads start here and live until the destructor joins them.
    worker_ = std::thread([this] { worker_loop(); });
    timer_ = std::thread([this] { timer_loop(); });
}

CtaphidFunction::~CtaphidFunction() {
    {
        std::lock_guard lk(mu_);
        // stopping_ ends both thread loops; shut_ also stops new jobs and makes receive and
        // next_report give up.
        stopping_ = true;
        shut_ = true;
        if (job_) {
            job_->cancelled = true;
            job_->cancel_cv.notify_all();
        }
    }
    out_cv_.notify_all();
    work_cv_.notify_all();
    timer_cv_.notify_all();
    // Joining the worker waits for a running handler, which was cancelled above, to return.
    worker_.join();
    timer_.join();
}

void CtaphidFunction::set_apdu_handler(ApduHandler handler) {
    std::lock_guard lk(mu_);
    apdu_handler_ = std::move(handler);
}

void CtaphidFunction::set_cbor_handler(CborHandler handler) {
    std::lock_guard lk(mu_);
    cbor_handler_ = std::move(handler);
}

void CtaphidFunction::set_wink_handler(WinkHandler handler) {
    std::lock_guard lk(mu_);
    wink_handler_ = std::move(handler);
}

void CtaphidFunction::set_report_listener(std::function<void()> listener) {
    std::lock_guard lk(mu_);
    listener_ = std::move(listener);
}

std::uint8_t CtaphidFunction::capabilities() const {
    // WINK and CBOR are always offered; LOCK depends on the configuration.
    return CAP_WINK | CAP_CBOR | (config_.lock_supported ? CAP_LOCK : 0);
}

void CtaphidFunction::receive(const std::uint8_t report[REPORT_SIZE]) {
    {
        std::lock_guard lk(mu_);
        if (shut_) return;
        const std::uint32_t cid = read_cid(report);
        // Bit 7 of byte 4 marks an initialisation packet; otherwise byte 4 is a sequence number.
        if (report[4] & 0x80)
            handle_init_packet(cid, report);
        else
            handle_cont_packet(cid, report);
    }
    // Called after the lock is released so that the listener may call back into this object.
    notify_listener();
}

void CtaphidFunction::handle_init_packet(std::uint32_t cid, const std::uint8_t* r) {
    const std::uint8_t cmd = r[4] & 0x7F;
    // The payload length is bytes 5-6, big-endian.
    const std::size_t len = (std::size_t(r[5]) << 8) | r[6];
    if (cid == 0) return queue_error(cid, ERR_INVALID_CHANNEL);
    if (cmd == INIT) {
        // INIT is accepted on the broadcast channel or on an allocated one, and must carry exactly
        // the 8-byte nonce.
        if (cid != BROADCAST_CID && !channels_.count(cid))
            return queue_error(cid, ERR_INVALID_CHANNEL);
        if (len != 8) return queue_error(cid, ERR_INVALID_LEN);
        return handle_init_cmd(cid, Bytes(r + 7, r + 15));
    }
    if (cid == BROADCAST_CID || !channels_.count(cid)) return queue_error(cid, ERR_INVALID_CHANNEL);
    // Records the last use of the channel; allocate_channel evicts the least recently used one.
    channels_[cid] = Clock::now();
    if (cmd == CANCEL) {
        // No answer to CANCEL itself; the cancelled handler answers its request.
        if (job_ && job_->cid == cid) {
            job_->cancelled = true;
            job_->cancel_cv.notify_all();
        }
        return;
    }
    // A new initialisation packet on a channel whose message is half-assembled drops that message
    // and reports a sequence error.
    if (partial_ && partial_->cid == cid) {
        partial_.reset();
        return queue_error(cid, ERR_INVALID_SEQ);
    }
    // One message at a time: another channel's partial message, any job or another channel's lock
    // makes this one busy.
    if (partial_ || job_ || locked_by_other(cid)) return queue_error(cid, ERR_CHANNEL_BUSY);
    if (len > MAX_MESSAGE) return queue_error(cid, ERR_INVALID_LEN);
    // Short messages are complete in one packet; for example len 100 instead keeps 57 bytes now
    // and waits for 43 more.
    if (len <= INIT_DATA) return dispatch(cid, cmd, Bytes(r + 7, r + 7 + len));
    partial_ = std::make_unique<Partial>();
    partial_->cid = cid;
    partial_->cmd = cmd;
    partial_->total = len;
    // All 57 payload bytes are copied; later continuations append only what is still missing.
    partial_->data.assign(r + 7, r + REPORT_SIZE);
    partial_->deadline = Clock::now() + std::chrono::milliseconds(config_.message_timeout_ms);
    timer_cv_.notify_all();
}

void CtaphidFunction::handle_cont_packet(std::uint32_t cid, const std::uint8_t* r) {
    // Continuation packets that belong to no message being assembled are ignored.
    if (!partial_ || partial_->cid != cid) return;
    if (r[4] != partial_->next_seq) {
        partial_.reset();
        return queue_error(cid, ERR_INVALID_SEQ);
    }
    ++partial_->next_seq;
    // Takes no more than is still missing: with total 100 and 57 held, min(59, 43) is 43, and the
    // zero padding is ignored.
    const std::size_t take = std::min(CONT_DATA, partial_->total - partial_->data.size());
    partial_->data.insert(partial_->data.end(), r + 5, r + 5 + take);
    if (partial_->data.size() < partial_->total) {
        partial_->deadline = Clock::now() + std::chrono::milliseconds(config_.message_timeout_ms);
        return;
    }
    // partial_ is cleared before dispatch, so the new job does not see a message still in
    // progress.
    auto done = std::move(partial_);
    dispatch(done->cid, done->cmd, std::move(done->data));
}

void CtaphidFunction::dispatch(std::uint32_t cid, std::uint8_t cmd, Bytes payload) {
    switch (cmd) {
    // PING echoes its payload.
    case PING: return queue_message(cid, PING, payload);
    case WINK:
        if (!payload.empty()) return queue_error(cid, ERR_INVALID_LEN);
        if (wink_handler_) wink_handler_();
        return queue_message(cid, WINK, {});
    case LOCK: return handle_lock_cmd(cid, payload);
    case MSG:
        if (!apdu_handler_) return queue_error(cid, ERR_INVALID_CMD);
        break;
    case CBOR:
        if (!cbor_handler_) return queue_error(cid, ERR_INVALID_CMD);
        if (payload.empty()) return queue_error(cid, ERR_INVALID_LEN);
        break;
    default: return queue_error(cid, ERR_INVALID_CMD);
    }
    auto job = std::make_shared<Job>();
    job->cid = cid;
    job->cmd = cmd;
    job->payload = std::move(payload);
    // The first KEEPALIVE comes keepalive_ms after dispatch.
    job->next_keepalive = Clock::now() + std::chrono::milliseconds(config_.keepalive_ms);
    job_ = std::move(job);
    // The worker picks up the job and the timer schedules its keep-alives.
    work_cv_.notify_all();
    timer_cv_.notify_all();
}

void CtaphidFunction::handle_init_cmd(std::uint32_t cid, const Bytes& nonce) {
    std::uint32_t new_cid = cid;
    // A broadcast INIT allocates a new channel; the answer still goes out on the broadcast
    // channel, where the host matches it by its nonce.
    if (cid == BROADCAST_CID) {
        new_cid = allocate_channel();
    } else {
        // Resynchronisation on an allocated channel: abandon whatever it had going.
        if (partial_ && partial_->cid == cid) partial_.reset();
        if (job_ && job_->cid == cid) {
            job_->cancelled = true;
            job_->cancel_cv.notify_all();
            // Resetting job_ makes run_job drop the abandoned handler's answer, since it no longer
            // matches job_.
            job_.reset();
        }
    }
    Bytes answer = nonce;
    // The 17-byte answer: nonce at 0-7, new channel at 8-11, protocol version at 12, device
    // version at 13-15, capabilities at 16.
    answer.resize(17);
    write_cid(answer.data() + 8, new_cid);
    answer[12] = config_.protocol_version;
    answer[13] = config_.version_major;
    answer[14] = config_.version_minor;
    answer[15] = config_.version_build;
    answer[16] = capabilities();
    queue_message(cid, INIT, answer);
}

void CtaphidFunction::handle_lock_cmd(std::uint32_t cid, const Bytes& payload) {
    if (!config_.lock_supported) return queue_error(cid, ERR_INVALID_CMD);
    if (payload.size() != 1) return queue_error(cid, ERR_INVALID_LEN);
    // The one payload byte is a duration in seconds from 0 to 10.
    if (payload[0] > 10) return queue_error(cid, ERR_INVALID_PAR);
    if (payload[0] == 0) {
        // Zero releases the lock, whichever channel held it.
        lock_cid_ = 0;
    } else {
        lock_cid_ = cid;
        lock_until_ = Clock::now() + std::chrono::seconds(payload[0]);
        timer_cv_.notify_all();
    }
    queue_message(cid, LOCK, {});
}

bool CtaphidFunction::locked_by_other(std::uint32_t cid) {
    if (lock_cid_ == 0) return false;
    // The lock expires lazily: the first check after lock_until_ clears it.
    if (Clock::now() >= lock_until_) {
        lock_cid_ = 0;
        return false;
    }
    return lock_cid_ != cid;
}

std::uint32_t CtaphidFunction::allocate_channel() {
    while (next_cid_ == 0 || next_cid_ == BROADCAST_CID || channels_.count(next_cid_)) ++next_cid_;
    const std::uint32_t cid = next_cid_++;
    // With max_channels already allocated, the channel with the oldest last use is dropped before
    // the new one is added.
    if (channels_.size() >= config_.max_channels) {
        auto oldest = std::min_element(channels_.begin(), channels_.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
        channels_.erase(oldest);
    }
    channels_[cid] = Clock::now();
    return cid;
}

void CtaphidFunction::queue_message(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
    // Report{} starts zeroed, so unused payload bytes go out as zero padding.
    Report r{};
    write_cid(r.data(), cid);
    r[4] = 0x80 | cmd;
    r[5] = std::uint8_t(payload.size() >> 8);
    r[6] = std::uint8_t(payload.size());
    std::size_t off = std::min(INIT_DATA, payload.size());
    std::copy_n(payload.begin(), off, r.begin() + 7);
    push_report(r);
    // A 100-byte payload becomes an initialisation packet with 57 bytes and one continuation,
    // sequence 0, with 43.
    for (std::uint8_t seq = 0; off < payload.size(); ++seq) {
        Report c{};
        write_cid(c.data(), cid);
        c[4] = seq & 0x7F;
        const std::size_t n = std::min(CONT_DATA, payload.size() - off);
        std::copy_n(payload.begin() + long(off), n, c.begin() + 5);
        off += n;
        push_report(c);
    }
}

void CtaphidFunction::queue_error(std::uint32_t cid, std::uint8_t code) {
    queue_message(cid, ERROR, Bytes{code});
}

void CtaphidFunction::push_report(const Report& r) {
    // When the queue is full the oldest report is dropped before the new one is added.
    if (out_.size() >= config_.max_queued_reports) out_.pop_front();
    out_.push_back(r);
    out_cv_.notify_one();
}

bool CtaphidFunction::next_report(std::uint8_t out[REPORT_SIZE], int timeout_ms) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return shut_ || !out_.empty(); };
    // A negative timeout waits with no limit.
    if (timeout_ms < 0)
        out_cv_.wait(lk, ready);
    else if (!out_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready))
        return false;
    // After shutdown this returns false even if reports are still queued.
    if (shut_) return false;
    std::memcpy(out, out_.front().data(), REPORT_SIZE);
    out_.pop_front();
    return true;
}

bool CtaphidFunction::has_report() const {
    std::lock_guard lk(mu_);
    return !out_.empty();
}

void CtaphidFunction::notify_listener() {
    // The listener is copied under mu_ and called after it is released, so it can call has_report
    // or next_report without deadlocking on the non-recursive mutex.
    std::function<void()> listener;
    {
        std::lock_guard lk(mu_);
        if (out_.empty()) return;
        listener = listener_;
    }
    if (listener) listener();
}

void CtaphidFunction::power_cycle() {
    {
        std::lock_guard lk(mu_);
        channels_.clear();
        partial_.reset();
        if (job_) {
            job_->cancelled = true;
            job_->cancel_cv.notify_all();
            job_.reset();
        }
        out_.clear();
        lock_cid_ = 0;
        // A handler started before this bump sees a different generation when it returns, and its
        // answer is discarded.
        ++generation_;
    }
    timer_cv_.notify_all();
}

void CtaphidFunction::shutdown() {
    std::unique_lock lk(mu_);
    shut_ = true;
    if (job_) {
        job_->cancelled = true;
        job_->cancel_cv.notify_all();
    }
    out_cv_.notify_all();
    // A handler that calls shutdown itself runs on the worker, so waiting for running_ to clear
    // would never end; that case returns at once.
    if (std::this_thread::get_id() != worker_.get_id())
        idle_cv_.wait(lk, [&] { return !running_; });
}

void CtaphidFunction::worker_loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
        // A job is started only once, and never after shutdown.
        if (job_ && !job_->started && !shut_) {
            // run_job returns with the lock held again, as this loop expects.
            run_job(lk, job_);
            continue;
        }
        work_cv_.wait(lk);
    }
}

void CtaphidFunction::run_job(std::unique_lock<std::mutex>& lk, std::shared_ptr<Job> job) {
    job->started = true;
    const std::uint64_t generation = generation_;
    // The handlers are copied under the lock so a concurrent set_*_handler does not change the one
    // in use.
    auto apdu_handler = apdu_handler_;
    auto cbor_handler = cbor_handler_;
    // running_ is what shutdown waits on.
    running_ = true;
    lk.unlock();
    Bytes answer;
    Context ctx(*this, job);
    try {
        answer = job->cmd == CBOR ? cbor_handler(job->payload, ctx) : apdu_handler(job->payload);
    } catch (const std::exception&) {
        // A failing handler must not take the device down: CTAP2_ERR_OTHER / SW 6F00.
        answer = job->cmd == CBOR ? Bytes{ERR_OTHER} : Bytes{0x6F, 0x00};
    }
    lk.lock();
    running_ = false;
    idle_cv_.notify_all();
    // The answer is queued only if the job is still the current one, no power cycle happened and
    // the device is not shut down.
    if (job_ == job && generation == generation_ && !shut_) {
        job_.reset();
        // An answer longer than the framing limit is replaced by ERR_OTHER.
        if (answer.size() > MAX_MESSAGE)
            queue_error(job->cid, ERR_OTHER);
        else
            queue_message(job->cid, job->cmd, answer);
    }
    // Wakes the timer so it stops scheduling keep-alives for the finished job.
    timer_cv_.notify_all();
    lk.unlock();
    // Called outside the lock, then the lock is taken again for the worker loop.
    notify_listener();
    lk.lock();
}

void CtaphidFunction::timer_loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
        const auto now = Clock::now();
        // With no job and no partial message, the timer still wakes within an hour.
        auto wake = now + std::chrono::hours(1);
        bool pushed = false;
        if (job_) {
            // Keep-alives are sent every keepalive_ms while job_ is set, carrying the handler's
            // current status byte.
            if (now >= job_->next_keepalive) {
                queue_message(job_->cid, KEEPALIVE, Bytes{job_->status});
                job_->next_keepalive = now + std::chrono::milliseconds(config_.keepalive_ms);
                pushed = true;
            }
            wake = std::min(wake, job_->next_keepalive);
        }
        if (partial_) {
            // A partial message past its deadline is dropped with ERR_MSG_TIMEOUT on its channel.
            if (now >= partial_->deadline) {
                queue_error(partial_->cid, ERR_MSG_TIMEOUT);
                partial_.reset();
                pushed = true;
            } else {
                wake = std::min(wake, partial_->deadline);
            }
        }
        if (pushed) {
            lk.unlock();
            notify_listener();
            lk.lock();
            // After anything was queued the listener is told outside the lock, and the wake time
            // is worked out again from scratch.
            continue;
        }
        timer_cv_.wait_until(lk, wake);
    }
}

}  // namespace qz::sim
