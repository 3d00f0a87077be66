// HID transport: interface search, CTAPHID MSG framing of APDUs (CTAPHID §11.2.4),
// channel allocation (CTAPHID_INIT) and the keyboard interface's feature reports.
#include "utils/transport/qz_hid.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include "qzfido2/hid/framing.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"
#include "utils/platform/qz_logger.hpp"

namespace qorvan {
namespace {

using qz::port::HidDeviceInfo;
using qz::port::platform;
namespace framing = qzfido2::hid::framing;

constexpr const char* kTitleSend = "QZ_HID sendApdu";
constexpr const char* kTitleOpen = "QZ_HID open";
constexpr const char* kTitleCtrl = "QZ_HID ctrlTransfer";
/// Nonce of the channel allocation (any fixed value serves).
constexpr std::array<std::uint8_t, 8> kInitNonce{0x51, 0x5A, 0x4B, 0x45, 0x59, 0x30, 0x31, 0x21};

/// Raised where opening an interface fails at the operating-system level.
struct OsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Manufacturer names must match exactly, including case. An interface with the right IDs but any
// other manufacturer string is skipped by find.
bool known_maker(const std::string& m) {
    return m == "QZ" || m == "KJ" || m == "VORNAKE Technologies";
}

// Product names must match one of these exactly, with case kept; both spellings of the Morlink
// name are listed for that reason.
bool fido_product(const std::string& p) {
    static const char* names[] = {"FIDO",          "FIDO CCID",   "FIDO CCID KB",
                                  "U2F",           "HID",         "MorLinkFIDO2",
                                  "Morlink FIDO2", "Corvel FIDO", "Zeline FIDO"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return p == n; });
}

// Keeps the order in which names first appear and never adds a duplicate.
void add_once(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

/// Enumerates until the count of interfaces is stable (three equal passes, at most ten).
std::vector<HidDeviceInfo> stable_enumeration() {
    std::vector<HidDeviceInfo> list;
    std::size_t prev = 0;
    // A point is scored by each pass whose interface count equals the previous pass's count,
    // whether or not the passes are consecutive. The count starts at zero, so a key that is absent
    // scores at once. For example, counts 2, 3, 3, 3, 3 score on the last three passes and stop
    // after five. With a 100 ms sleep per pass, the search takes at least 300 ms and at most one
    // second.
    for (int pass = 0, points = 0; pass < 10 && points < 3; ++pass) {
        list = platform().hid->enumerate();
        platform().clock->sleep_ms(100);
        if (list.size() == prev) ++points;
        prev = list.size();
    }
    return list;
}

/// The channel as the framing reads it from the wire: `channelId` is sent LSB first.
std::uint32_t wire_channel(std::uint32_t channel_id) { return __builtin_bswap32(channel_id); }

// The caller must ensure the buffer holds at least two bytes. The last two bytes form the status
// word, high byte first: 90 00 gives 0x9000.
std::uint32_t status_of(const Bytes& b) {
    return static_cast<std::uint32_t>(b[b.size() - 2] << 8 | b.back());
}

}  // namespace

QZ_HID& m_hid_obj() {
    static QZ_HID obj;
    return obj;
}

// ---------------------------------------------------------------- search

std::vector<std::string> QZ_HID::find() {
    std::vector<std::string> found;
    // With interfaces already held, their paths are returned without searching again, and
    // searches_ is left unchanged.
    held_ = !device_list.empty();
    if (held_) {
        for (const auto& d : device_list) found.push_back(d.path);
        return found;
    }
    proven_ = false;
    dev_fido.reset();
    dev_kb.reset();
    try {
        bool accepted = false;
        for (const auto& info : stable_enumeration()) {
            const std::uint16_t pid = info.product_id;
            const bool native = pid == NATIVE_PID_1 || pid == NATIVE_PID_2;
            if (!is_qz_key(info.vendor_id, pid) || !known_maker(info.manufacturer)) continue;
            // A native key's "HID" interface is taken only while nothing has been accepted yet.
            if (native && info.product == "HID" && accepted) continue;
            // For NATIVE_PID_1, only the interface on usage page 0xF1D0 is kept.
            if (pid == NATIVE_PID_1 && info.usage_page != 0xF1D0) continue;
            accepted = true;
            note_interface(info);
            // The index is the number of names already found. For example, the second accepted
            // interface of maker "QZ" and product "FIDO" reads "QZ HID FIDO 1".
            found.push_back(info.manufacturer + " HID " + info.product + " " +
                            std::to_string(found.size()));
        }
    } catch (const std::exception&) {
        // A failing search reports what it found so far.
    }
    // note_interface runs for each accepted interface, so the count rises exactly when this search
    // accepted one.
    if (!device_list.empty()) ++searches_;
    return found;
}

void QZ_HID::note_interface(const HidDeviceInfo& info) {
    // The first keyboard-like interface wins. Its product name contains "KB" or its usage is 6.
    if ((contains(info.product, "KB") || info.usage == 6) && !dev_kb) {
        add_once(transport_list, "OTP");
        dev_kb = info;
    }
    // A keyboard (Generic Desktop usage 6) cannot carry CTAPHID reports: never the FIDO one.
    const bool keyboard = info.usage_page == 0x01 && info.usage == 6;
    if (fido_product(info.product) && !keyboard && !dev_fido) {
        add_once(transport_list, "FIDO");
        dev_fido = info;
    }
    // Each accepted interface overwrites the serial, so the last one accepted wins.
    serial_number = info.serial;
    // The release number is split into nibbles and a byte: 0x1234 gives "1.2.34", and 0x0105 gives
    // "0.1.05". Keyboard interfaces (usage 6) never set it, and the last other interface wins.
    if (info.release != 0 && info.usage != 6) {
        char v[32];
        std::snprintf(v, sizeof v, "%x.%x.%02x", info.release >> 12 & 0xF, info.release >> 8 & 0xF,
                      info.release & 0xFF);
        cos_version = v;
    }
    auto same = [&](const HidDeviceInfo& d) { return d.path == info.path; };
    // Interfaces are kept once per path, in the order they were accepted.
    if (std::none_of(device_list.begin(), device_list.end(), same)) device_list.push_back(info);
}

// held_ and proven_ are left as they are. Because device_list is now empty, the next find does a
// fresh search and resets both.
void QZ_HID::release() {
    close();
    device_list.clear();
    serial_number.clear();
    cos_version.clear();
    transport_list.clear();
    dev_fido.reset();
    dev_kb.reset();
}

// ---------------------------------------------------------------- open / close

bool QZ_HID::open(bool isKB) {
    // Marks the held search as proven, which lets a later failed opening search again.
    if (open_attempts(isKB)) return proven_ = true;
    // Only a search that served an opening before can have gone stale; a search that
    // never opened is not made again (a key that does not answer would double the wait).
    if (!held_ || !proven_) return false;
    // The held search may describe a key that has gone (or been swapped): search once anew.
    release();
    // device_list is empty after release, so this find asks the platform afresh.
    const std::size_t n = find().size();
    // Only a search that found one or two interfaces is tried. A search with none, or with more
    // than two, fails without any opening attempt.
    return n >= 1 && n <= 2 && open_attempts(isKB);
}

bool QZ_HID::open_attempts(bool isKB) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            if (isKB) {
                // A missing keyboard interface fails at once and is not retried.
                if (!dev_kb) return false;
                // No such device leaves dev_usb empty; the exchange then reports 0xFFFF.
                dev_usb = platform().usb->open(dev_kb->vendor_id, dev_kb->product_id);
                apdu::trace(kTitleOpen, "Success");
                return true;
            }
            if (!dev_fido) return false;
            // Drops any earlier HID handle, and also the USB handle, before opening the FIDO
            // interface.
            close();
            dev = platform().hid->open_path(dev_fido->path);
            // Reported as an OsError, so the handler traces the error, waits 300 ms and tries
            // again.
            if (!dev) throw OsError("open failed");
            // A failed channel allocation is retried at once, without the 300 ms wait.
            if (!allocate_channel()) continue;
            apdu::trace(kTitleOpen, "Success");
            return true;
        } catch (const OsError& e) {
            apdu::trace(kTitleOpen, std::string("Error OSError: ") + e.what());
            close();
            platform().clock->sleep_ms(300);
        }
    }
    close();
    apdu::trace(kTitleOpen, "Error open device");
    return false;
}

bool QZ_HID::allocate_channel() {
    // The allocation travels on the broadcast channel as an INIT command. Because cmdTpe is
    // kCmdInit, sendApdu skips its 61xx and 6Cxx handling.
    channelId = kBroadcastChannel;
    cmdTpe = kCmdInit;
    auto [resp, sw] = sendApdu(hex::encode(kInitNonce));
    // Set back before the answer is checked, so later exchanges use MSG even when the allocation
    // fails.
    cmdTpe = kCmdMsg;
    // CTAPHID §11.2.9.1.3: the answer echoes the nonce, then the new channel's four bytes.
    if (resp.size() < 12 || sw == 0xFFFF ||
        !std::equal(kInitNonce.begin(), kInitNonce.end(), resp.begin()))
        return false;
    // The four bytes after the echoed nonce form the channel, read little-endian. The bytes 01 02
    // 03 04 give 0x04030201.
    channelId = static_cast<std::uint32_t>(resp[8] | resp[9] << 8 | resp[10] << 16) |
                static_cast<std::uint32_t>(resp[11]) << 24;
    return true;
}

bool QZ_HID::close() {
    dev.reset();
    dev_usb.reset();
    return true;
}

// ---------------------------------------------------------------- APDU exchange

std::pair<Bytes, std::uint32_t> QZ_HID::sendApdu(const std::string& apdu_text) {
    // Unlike QZ_FIDO::sendApdu, blanks are not stripped before decoding.
    Bytes cmd = hex::decode(apdu_text);
    apdu::trace(kTitleSend, [&] { return trace_command_line(cmd); });
    if (!dev) {
        apdu::trace(kTitleSend, "Error sendApdu: no device is open");
        return {{}, 0xFFFF};
    }
    auto [resp, sw] = exchange(cmd);
    // A channel allocation answer is not an APDU answer: its last bytes are no status.
    bool resent = cmdTpe == kCmdInit;
    for (int rounds = 0; cmdTpe != kCmdInit;) {
        Bytes next;
        // A 6Cxx answer gives the right Le. The command is sent again once, as its first four
        // header bytes followed by Le = xx. For example, 00 B0 00 00 00 answered with 6C 10
        // becomes 00 B0 00 00 10. A header shorter than four bytes is padded with zeros.
        if ((sw >> 8) == 0x6C && !resent) {
            resent = true;
            next.assign(cmd.begin(), cmd.begin() + std::min<std::size_t>(4, cmd.size()));
            next.resize(4, 0);
            next.push_back(static_cast<std::uint8_t>(sw));
        } else if ((sw >> 8) == 0x61) {
            if (++rounds > kMaxGetResponse) {
                apdu::trace(kTitleSend, "Error sendApdu: the key keeps answering 61xx");
                resp.clear();
                sw = 0xFFFF;
                break;
            }
            next = {0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(sw)};
        } else {
            break;
        }
        apdu::trace(kTitleSend, [&] { return trace_command_line(next); });
        cmd = next;
        auto [more, more_sw] = exchange(cmd);
        resp.insert(resp.end(), more.begin(), more.end());
        sw = more_sw;
        // A failed follow-up ends the loop with sw 0xFFFF. The data gathered before it stays in
        // resp.
        if (sw == 0xFFFF) break;
    }
    apdu::trace(kTitleSend, [n = resp.size(), sw = sw] { return trace_answer_line(n, sw); });
    return {resp, sw};
}

std::pair<Bytes, std::uint32_t> QZ_HID::exchange(const Bytes& apdu) {
    // An APDU that is too long is rejected before any packet is written.
    if (apdu.size() > kMaxApdu) {
        apdu::trace(kTitleSend, "Error sendApdu: APDU too long for one message");
        return {{}, 0xFFFF};
    }
    if (!write_packets(apdu)) {
        apdu::trace(kTitleSend, "Error sendApdu: " + dev->error());
        return {{}, 0xFFFF};
    }
    bool io_error = false;
    std::optional<Bytes> answer = read_answer(io_error);
    if (io_error) apdu::trace(kTitleSend, "Error sendApdu: " + dev->error());
    // A missing answer, or one without room for a status word, becomes (empty, 0xFFFF).
    if (!answer || answer->size() < 2) return {{}, 0xFFFF};
    std::uint32_t sw = status_of(*answer);
    answer->resize(answer->size() - 2);
    return {std::move(*answer), sw};
}

bool QZ_HID::write_packets(const Bytes& apdu) {
    // One output report: report ID 0, then one CTAPHID packet.
    std::array<std::uint8_t, 65> report{};
    return framing::encode(wire_channel(channelId), cmdTpe, apdu,
                           std::span<std::uint8_t>(report).subspan(1),
                           [&](std::span<const std::uint8_t>) {
                               return dev->write(report.data(), report.size()) >= 0;
                           });
}

std::optional<Bytes> QZ_HID::read_answer(bool& io_error) {
    using Step = framing::Reassembler::Step;
    // The reassembler accepts only packets for this channel and this command.
    framing::Reassembler answer(wire_channel(channelId), cmdTpe);
    // Each read waits at most kReadTimeoutMs, so a silent key ends the wait after kMaxReads reads.
    for (int n = 1; n <= kMaxReads; ++n) {
        std::array<std::uint8_t, 64> buf{};
        const int got = dev->read_timeout(buf.data(), buf.size(), kReadTimeoutMs);
        if (got < 0) {
            io_error = true;
            return std::nullopt;
        }
        // A read of eight bytes or fewer still counts against kMaxReads.
        if (got <= 8) continue;  // nothing arrived
        switch (
            answer.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)))) {
        case Step::COMPLETE:
            // An empty answer carries no status word: wait for a real one.
            if (answer.payload().empty()) {
                answer.reset();
                continue;
            }
            if (n >= kMaxReads) return std::nullopt;
            return answer.take();
        // The key's CTAPHID error byte is traced in hex, and the exchange fails.
        case Step::ERROR:
            apdu::trace(kTitleSend,
                        "Error sendApdu: CTAPHID error " + hex::encode(Bytes{answer.status()}));
            return std::nullopt;
        case Step::BAD_SEQUENCE:
            apdu::trace(kTitleSend, "Error sendApdu: CTAPHID packet out of sequence");
            return std::nullopt;
        case Step::TOO_LONG:
            apdu::trace(kTitleSend, "Error sendApdu: CTAPHID answer longer than its packets carry");
            return std::nullopt;
        default:
            // Other channels' packets (every reader of the node sees them), keep-alives and
            // frames that answer nothing we sent.
            continue;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- keyboard interface

namespace {

/// Checks a vendor command text; the command bytes, or nullopt after tracing why not.
std::optional<Bytes> keyboard_command(const std::string& cmd_text, std::size_t room) {
    // Blanks are stripped first. Empty or odd-length text is rejected, and so is any text that
    // hex::decode rejects with invalid_argument, both under the same "cmd invalid" trace.
    std::string text = hex::strip_blanks(cmd_text);
    Bytes cmd;
    try {
        if (text.empty() || text.size() % 2 != 0) throw std::invalid_argument("odd length");
        cmd = hex::decode(text);
    } catch (const std::invalid_argument&) {
        apdu::trace(kTitleCtrl, "Error: cmd invalid");
        return std::nullopt;
    }
    apdu::trace(kTitleCtrl, [&] { return trace_command_line(cmd); });
    // Both callers pass 63. For ctrlTransfer that is the 65-byte report less the report ID and the
    // length byte; for ctrlTransfer_Mac it is the 64-byte buffer less the length byte.
    if (cmd.size() > room) {
        apdu::trace(kTitleCtrl, "Error: cmd too long for one report");
        return std::nullopt;
    }
    return cmd;
}

}  // namespace

std::pair<Bytes, std::uint32_t> QZ_HID::ctrlTransfer(const std::string& cmd_text) {
    auto cmd = keyboard_command(cmd_text, 63);
    if (!cmd) return {{}, 0xFFFF};
    Bytes resp;
    std::uint32_t sw = 0xFFFF;
    if (dev) {
        // Feature report layout: byte 0 is report ID 0, byte 1 is the command length, and the
        // command follows from byte 2.
        std::array<std::uint8_t, 65> report{};
        report[1] = static_cast<std::uint8_t>(cmd->size());
        std::copy(cmd->begin(), cmd->end(), report.begin() + 2);
        if (dev->send_feature_report(report.data(), report.size()) >= 0) {
            // The key gets 300 ms to prepare its answer before the feature report is read.
            platform().clock->sleep_ms(300);
            std::array<std::uint8_t, 65> ans{};
            int got = dev->get_feature_report(ans.data(), ans.size());
            if (got < 0) apdu::trace(kTitleCtrl, "Error: " + dev->error());
            // The length byte may not point past what the report holds.
            std::size_t n =
                got > 2 ? std::min<std::size_t>(ans[1], static_cast<std::size_t>(got) - 2) : 0;
            // With n below 2, or with no open device, resp stays empty and sw stays 0xFFFF.
            if (n >= 2) {
                resp.assign(ans.begin() + 2, ans.begin() + static_cast<std::ptrdiff_t>(n));
                sw = static_cast<std::uint32_t>(ans[n] << 8 | ans[n + 1]);
            }
        }
    }
    apdu::trace(kTitleCtrl, [n = resp.size(), sw = sw] { return trace_answer_line(n, sw, 2); });
    return {resp, sw};
}

std::pair<Bytes, std::uint32_t> QZ_HID::ctrlTransfer_Mac(const std::string& cmd_text) {
    auto cmd = keyboard_command(cmd_text, 63);
    if (!cmd) return {{}, 0xFFFF};
    std::uint32_t sw = 0xFFFF;
    if (dev_usb) {
        std::array<std::uint8_t, 64> buf{};
        buf[0] = static_cast<std::uint8_t>(cmd->size());
        std::copy(cmd->begin(), cmd->end(), buf.begin() + 1);
        // A USB HID class SET_REPORT request (bmRequestType 0x21, bRequest 0x09). wValue 0x0300
        // selects feature report ID 0 on interface 0. The request sends 64 bytes and waits at most
        // 1000 ms.
        if (dev_usb->control_transfer(0x21, 0x09, 0x0300, 0, buf.data(), 64, 1000) >= 0) {
            platform().clock->sleep_ms(300);
            std::array<std::uint8_t, 64> ans{};
            // The matching GET_REPORT request (0xA1, 0x01) reads the 64-byte feature report back.
            int got = dev_usb->control_transfer(0xA1, 0x01, 0x0300, 0, ans.data(), 64, 1000);
            if (got < 0) apdu::trace(kTitleCtrl, "Error: libusb error " + std::to_string(got));
            // The length byte may not point past what the report holds.
            std::size_t n =
                got > 1 ? std::min<std::size_t>(ans[0], static_cast<std::size_t>(got) - 1) : 0;
            if (n >= 2) sw = static_cast<std::uint32_t>(ans[1] << 8 | ans[2]);
        }
    }
    apdu::trace(kTitleCtrl, [sw = sw] { return trace_answer_line(0, sw, 2); });
    // This path returns only the status word; any data in the report is dropped.
    return {{}, sw};
}

}  // namespace qorvan
