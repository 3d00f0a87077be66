// CtapHidDevice: CTAPHID framing, INIT handshake, keep-alives, cancel and the answer bound
// (CTAP 2.1 §11.2.4 - §11.2.9), plus the backend registry.
#include "qzfido2/hid.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "qzfido2/hid/framing.hpp"
#include "qzfido2/utils.hpp"
#include "system_random.hpp"

#if defined(__linux__)
#include "qzfido2/hid/linux.hpp"
#elif defined(_WIN32)
#include "qzfido2/hid/windows.hpp"
#elif defined(__APPLE__)
#include "qzfido2/hid/macos.hpp"
#elif defined(__FreeBSD__)
#include "qzfido2/hid/freebsd.hpp"
#elif defined(__OpenBSD__)
#include "qzfido2/hid/openbsd.hpp"
#endif

namespace qzfido2::hid {

namespace {

using framing::CONT_HEADER;
using framing::INIT_HEADER;
// Largest report size the constructor accepts; together with INIT_HEADER it sets the allowed
// range, above INIT_HEADER and up to 4096 bytes.
constexpr size_t MAX_REPORT = 4096;
// The command byte of a CANCEL frame carries the init-packet type bit, the same bit send_frames
// tests in out[4].
constexpr uint8_t CMD_CANCEL = TYPE_INIT | static_cast<uint8_t>(CTAPHID::CANCEL);
// While a cancel event is given, each read waits at most this long, so the event is checked and
// CANCEL re-sent at least every 100 ms.
constexpr std::chrono::milliseconds CANCEL_POLL{100};

// Guards backend_override; when the override is set it is used in place of the platform backend.
std::mutex backend_mutex;
std::shared_ptr<Backend> backend_override;

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The traced length is clipped to the packet size, so a packet shorter than the header is never
// read past its end.
void log_packet(const char* dir, std::span<const uint8_t> packet, size_t header) {
    // Only the frame header is traced: payloads can carry PIN and token material.
    if (!log_enabled()) return;
    log_debug(std::string(dir) + to_hex(packet.first(std::min(header, packet.size()))) + " (" +
              std::to_string(packet.size()) + " bytes)");
}

// Eight random bytes for the INIT handshake; the device must echo them at the start of its answer.
Bytes random_nonce() {
    Bytes nonce(8);
    system_random(nonce);
    return nonce;
}

}  // namespace

// The backend in use, shared so that a listing keeps it alive while another thread swaps it.
static std::shared_ptr<Backend> current_backend() {
    std::lock_guard lock(backend_mutex);
    if (backend_override) return backend_override;
#if defined(__linux__)
    // Built once on first use and shared from then on; the static is created while backend_mutex
    // is held.
    static const auto platform = std::make_shared<os_linux::LinuxBackend>();
    return platform;
#elif defined(_WIN32)
    static const auto platform =
        std::make_shared<os_windows::WindowsBackend>(os_windows::system_api());
    return platform;
#elif defined(__APPLE__)
    static const auto platform = std::make_shared<os_macos::MacBackend>(os_macos::system_api());
    return platform;
#elif defined(__FreeBSD__)
    static const auto platform = std::make_shared<os_freebsd::FreeBsdBackend>(system_node_api());
    return platform;
#elif defined(__OpenBSD__)
    static const auto platform = std::make_shared<os_openbsd::OpenBsdBackend>(system_node_api());
    return platform;
#else
    // On platforms with no backend every lookup throws, so listing and opening devices fail there.
    throw std::runtime_error("Unsupported platform");
#endif
}

// The shared pointer is dropped on return, so the reference stays valid only while something else
// holds the backend: the static platform instance, or backend_override until set_backend replaces
// it.
Backend& backend() { return *current_backend(); }

// Passing an empty pointer makes later lookups fall back to the platform backend.
void set_backend(std::shared_ptr<Backend> replacement) {
    std::lock_guard lock(backend_mutex);
    backend_override = std::move(replacement);
}

CtapHidDevice::CtapHidDevice(HidDescriptor descriptor,
                             std::unique_ptr<CtapHidConnection> connection,
                             std::chrono::milliseconds response_timeout)
    : descriptor_(std::move(descriptor)), connection_(std::move(connection)),
      response_timeout_(response_timeout) {
    if (!connection_) throw std::invalid_argument("CtapHidDevice needs a connection");
    // A report must exceed INIT_HEADER so an init packet carries at least one payload byte.
    const auto bad = [](size_t n) { return n <= INIT_HEADER || n > MAX_REPORT; };
    if (bad(descriptor_.report_size_in) || bad(descriptor_.report_size_out))
        throw std::runtime_error("Unsupported report size");
    // The INIT handshake runs inside the constructor, so every constructed device already holds
    // the channel id the device assigned.
    const Bytes nonce = random_nonce();
    const Bytes answer = call(CTAPHID::INIT, nonce);
    if (answer.size() < nonce.size() || !std::equal(nonce.begin(), nonce.end(), answer.begin()))
        throw std::runtime_error("Wrong nonce");
    // After the echoed nonce the answer gives a 4-byte channel id, a protocol version byte, one
    // byte per element of device_version_, then the capability flags.
    ByteBuffer buf{std::span<const uint8_t>(answer).subspan(nonce.size())};
    channel_id_ = buf.unpack_u32();
    version_ = buf.unpack_u8();
    for (auto& b : device_version_) b = buf.unpack_u8();
    capabilities_ = buf.unpack_u8();
}

CtapHidDevice::~CtapHidDevice() {
    // Destructors must not throw, so any error from closing is swallowed here.
    try {
        close();
    } catch (...) {}
}

void CtapHidDevice::close() {
    if (closed_) return;
    // Set before closing the connection, so close stays idempotent even if the connection's close
    // throws.
    closed_ = true;
    connection_->close();
}

std::string CtapHidDevice::to_string() const { return "CtapHidDevice(" + descriptor_.path + ")"; }

void CtapHidDevice::wink() { call(CTAPHID::WINK); }

Bytes CtapHidDevice::ping(std::span<const uint8_t> msg) { return call(CTAPHID::PING, msg); }

Bytes CtapHidDevice::ping() {
    // Ten fixed bytes; the device echoes them back in its answer.
    static constexpr uint8_t hello[] = {'H', 'e', 'l', 'l', 'o', ' ', 'F', 'I', 'D', 'O'};
    return ping(hello);
}

void CtapHidDevice::lock(uint8_t lock_time) {
    // The lock time travels as a single payload byte.
    const uint8_t t[1] = {lock_time};
    call(CTAPHID::LOCK, t);
}

void CtapHidDevice::send_frames(uint8_t cmd, std::span<const uint8_t> data) {
    const size_t p = descriptor_.report_size_out;
    // The size check happens before any packet is written, so an oversized payload sends nothing.
    if (data.size() > framing::max_payload(p))
        throw std::runtime_error("Payload too long: " + std::to_string(data.size()) + " bytes");
    Bytes packet(p);
    framing::encode(channel_id_, cmd, data, packet, [&](std::span<const uint8_t> out) {
        // Byte 4 is the command or sequence byte; its type bit marks an init packet, whose header
        // is INIT_HEADER bytes long, otherwise CONT_HEADER.
        log_packet("SEND: ", out, out[4] & TYPE_INIT ? INIT_HEADER : CONT_HEADER);
        connection_->write_packet(out);
        return true;
    });
}

void CtapHidDevice::send_cancel() {
    // Zero-filled, so the length bytes after the command are 0 and the CANCEL has an empty
    // payload.
    Bytes packet(descriptor_.report_size_out, 0);
    // The channel id is written big-endian into bytes 0 to 3.
    put_u32(packet.data(), channel_id_);
    packet[4] = CMD_CANCEL;
    log_debug("Sending CANCEL");
    connection_->write_packet(packet);
}

// Waits for the next packet until `deadline`. While `event` is set a CANCEL goes out
// before each read; the wait ends with an error once the deadline has passed.
Bytes CtapHidDevice::read_one(const Event* event, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    // A response_timeout_ of zero or less means reads wait without a bound.
    const bool bounded = response_timeout_.count() > 0;
    for (;;) {
        if (event && event->is_set()) send_cancel();
        // A negative slice asks the connection to wait indefinitely.
        std::chrono::milliseconds slice{-1};
        if (bounded) {
            slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // Once the deadline has passed, a zero slice still picks up a packet that is already
            // waiting.
            if (slice.count() < 0) slice = std::chrono::milliseconds{0};
        }
        // Example: bounded with 1500 ms left and an event given, the slice becomes 100 ms;
        // unbounded with an event, -1 also becomes 100 ms.
        if (event && (slice.count() < 0 || slice > CANCEL_POLL)) slice = CANCEL_POLL;
        if (auto packet = connection_->read_packet(slice)) {
            log_packet("RECV: ", *packet, INIT_HEADER);
            return std::move(*packet);
        }
        // The no-answer error comes only after a read returned nothing and the deadline has
        // passed.
        if (bounded && clock::now() >= deadline) throw_no_answer();
    }
}

void CtapHidDevice::throw_no_answer() const {
    throw std::runtime_error("No answer from the device within " +
                             std::to_string(response_timeout_.count()) + " ms");
}

// Reads the answer to `cmd`. Packets of other channels are skipped (every reader of a
// HID node sees every input report) without restarting the no-answer time-out; packets
// of our channel, keep-alives included, restart it.
Bytes CtapHidDevice::receive(uint8_t cmd, const Event* event,
                             const KeepAliveCallback& on_keepalive) {
    using clock = std::chrono::steady_clock;
    framing::Reassembler answer(channel_id_, cmd);
    std::optional<uint8_t> last_status;
    // The deadline bounds silence between packets on our channel; limit bounds the whole call from
    // its start and is checked only when a keep-alive arrives.
    auto deadline = clock::now() + response_timeout_;
    const auto limit = clock::now() + call_limit_;
    for (;;) {
        const Bytes packet = read_one(event, deadline);
        const auto step = answer.feed(packet);
        // Keep-alives restart the deadline, so a device that sends one every 100 ms never times
        // out while response_timeout_ is 2000 ms; only call_limit_ ends such a wait.
        if (step != framing::Reassembler::Step::OTHER_CHANNEL)
            deadline = clock::now() + response_timeout_;
        else if (response_timeout_.count() > 0 && clock::now() >= deadline)
            throw_no_answer();
        switch (step) {
        case framing::Reassembler::Step::OTHER_CHANNEL:
        case framing::Reassembler::Step::INCOMPLETE: continue;
        case framing::Reassembler::Step::COMPLETE: return answer.take();
        case framing::Reassembler::Step::KEEPALIVE:
            // A call_limit_ of zero or less turns this total bound off.
            if (call_limit_.count() > 0 && clock::now() > limit) {
                // A CANCEL goes out before the throw so the device stops working on the abandoned
                // request.
                send_cancel();
                throw std::runtime_error("The device kept the call waiting for more than " +
                                         std::to_string(call_limit_.count()) + " ms");
            }
            // last_status starts empty, so the first keep-alive is always reported; after that the
            // callback fires only when the status changes.
            if (on_keepalive && last_status != answer.status()) {
                last_status = answer.status();
                log_debug("Got keepalive status: " + std::to_string(answer.status()));
                on_keepalive(static_cast<STATUS>(answer.status()));
            }
            continue;
        case framing::Reassembler::Step::ERROR: throw CtapError(answer.status());
        case framing::Reassembler::Step::OTHER_COMMAND:
            throw CtapError(CtapError::ERR::INVALID_COMMAND);
        case framing::Reassembler::Step::BAD_SEQUENCE:
            throw std::runtime_error("Wrong sequence number");
        case framing::Reassembler::Step::TOO_LONG:
            throw std::runtime_error("Answer of " +
                                     std::to_string(size_t{packet[5]} << 8 | packet[6]) +
                                     " bytes announced, more than CTAPHID packets of " +
                                     std::to_string(packet.size()) + " bytes can carry");
        case framing::Reassembler::Step::SHORT:
            throw std::runtime_error("Short packet from the device");
        }
    }
}

Bytes CtapHidDevice::call(uint8_t cmd, std::span<const uint8_t> data, const Event* event,
                          const KeepAliveCallback& on_keepalive) {
    // Checked before anything is written, so a closed device sends no frames.
    if (closed_) throw std::runtime_error("Device is closed");
    send_frames(cmd, data);
    return receive(cmd, event, on_keepalive);
}

std::vector<std::unique_ptr<CtapHidDevice>> CtapHidDevice::list_devices() {
    // The backend stays held through the whole listing, so a concurrent set_backend cannot destroy
    // it mid-loop.
    const auto b = current_backend();
    std::vector<std::unique_ptr<CtapHidDevice>> devices;
    for (const auto& d : b->list_descriptors())
        devices.push_back(std::make_unique<CtapHidDevice>(d, b->open_connection(d)));
    return devices;
}

std::vector<std::unique_ptr<CtapHidDevice>> list_devices() { return CtapHidDevice::list_devices(); }

std::unique_ptr<CtapHidDevice> open_device(const std::string& path) {
    const auto b = current_backend();
    // The device is built with the constructor's default response timeout.
    HidDescriptor d = b->get_descriptor(path);
    return std::make_unique<CtapHidDevice>(d, b->open_connection(d));
}

}  // namespace qzfido2::hid
