// The HID transport: finds the key's HID interfaces, carries APDUs over CTAPHID MSG on
// the FIDO interface and sends vendor commands to the keyboard interface through
// feature reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/transport/apdu_channel.hpp"
#include "utils/platform/ports.hpp"

namespace qorvan {

/// The process-wide HID transport (`m_hid_obj`); keeps what its last search found until
/// release(). Not locked: the command loop and the monitor keep their uses apart.
class QZ_HID : public ApduChannel {
public:
    static constexpr std::uint32_t kBroadcastChannel = 0xFFFFFFFF;  ///< CTAPHID broadcast CID
    static constexpr std::uint8_t kCmdMsg = 0x83;                   ///< CTAPHID MSG | init bit
    static constexpr std::uint8_t kCmdInit = 0x86;                  ///< CTAPHID INIT | init bit
    static constexpr int kMaxReads = 150;                   ///< input reports read for one answer
    static constexpr int kReadTimeoutMs = 200;              ///< wait of one input-report read
    static constexpr int kMaxGetResponse = 32;              ///< GET RESPONSE rounds after 61xx
    static constexpr std::size_t kMaxApdu = 57 + 128 * 59;  ///< longest CTAPHID message

    QZ_HID() = default;

    /// Searches the maker's HID interfaces, or returns the held search. Callers use the
    /// size only: 1 or 2 is one key, 0 none, more than 2 several keys.
    std::vector<std::string> find();
    /// Opens the FIDO interface and allocates a channel, or (isKB) the keyboard interface.
    /// When that fails on a search held from before (the key may have been swapped), the
    /// search is released and made anew once, and the opening tried on what it finds.
    bool open(bool isKB = false);
    /// Closes whatever is open; always true.
    bool close() override;
    /// Forgets everything the last search found.
    void release();
    /// Exchanges one APDU over the FIDO interface (0xFFFF: no usable answer).
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string& apdu_text) override;
    /// Vendor command to the keyboard interface through hidapi feature reports.
    std::pair<Bytes, std::uint32_t> ctrlTransfer(const std::string& cmd_text);
    /// Vendor command to the keyboard interface through libusb HID class requests.
    std::pair<Bytes, std::uint32_t> ctrlTransfer_Mac(const std::string& cmd_text);
    /// (serial number, COS version) of the last search.
    std::pair<std::string, std::string> get_hid_info() const {
        return {serial_number, cos_version};
    }
    /// Interface names seen: "OTP", "FIDO".
    const std::vector<std::string>& get_hid_transport() const { return transport_list; }
    /// Number of searches that asked the bus and found interfaces (a held result does
    /// not count); tells a caller whether the interfaces it knows about were found anew.
    std::uint64_t search_count() const { return searches_; }

    std::uint32_t channelId = 0x01000000;              ///< CTAPHID channel, written LSB first
    std::uint8_t cmdTpe = kCmdMsg;                     ///< command byte of initialisation packets
    std::unique_ptr<qz::port::HidHandle> dev;          ///< open hidapi interface, or null
    std::unique_ptr<qz::port::UsbHandle> dev_usb;      ///< open keyboard device (libusb), or null
    std::vector<qz::port::HidDeviceInfo> device_list;  ///< interfaces the last search accepted
    std::string serial_number;                         ///< serial of the last accepted interface
    std::string cos_version;                           ///< firmware version from bcdDevice
    std::vector<std::string> transport_list;           ///< "OTP" and/or "FIDO", each once
    std::optional<qz::port::HidDeviceInfo> dev_fido;   ///< the FIDO interface, if seen
    std::optional<qz::port::HidDeviceInfo> dev_kb;     ///< the keyboard interface, if seen

private:
    /// Up to three opening attempts on the interfaces of the current search.
    bool open_attempts(bool isKB);
    /// One framed request/answer on the FIDO interface; status 0xFFFF when none.
    std::pair<Bytes, std::uint32_t> exchange(const Bytes& apdu);
    bool write_packets(const Bytes& apdu);
    /// Reads one whole answer; nullopt when none arrived within kMaxReads reads.
    std::optional<Bytes> read_answer(bool& io_error);
    bool allocate_channel();
    void note_interface(const qz::port::HidDeviceInfo& info);

    bool held_ = false;           ///< the last find() returned a search made before it
    bool proven_ = false;         ///< the current search served an opening
    std::uint64_t searches_ = 0;  ///< searches that asked the bus and found interfaces
};

/// The process-wide HID transport.
QZ_HID& m_hid_obj();

}  // namespace qorvan
