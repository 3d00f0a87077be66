// The APDU channel a command gets as its opened key (`ctx.obj['dev']`) for the HID and
// smart-card interfaces: QZ_HID (utils/qz_hid) and QZ_CCID (utils/qz_ccid) implement it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qorvan {

using Bytes = std::vector<std::uint8_t>;

/// An opened key application that exchanges APDUs given as hexadecimal text.
class ApduChannel {
public:
    virtual ~ApduChannel() = default;
    /// Sends one APDU (hexadecimal text, either case). Returns the response bytes without
    /// the status word, and the status word; 0xFFFF when the key gave no usable answer.
    /// Throws std::invalid_argument for text that is not hexadecimal.
    virtual std::pair<Bytes, std::uint32_t> sendApdu(const std::string& apdu_text) = 0;
    /// Closes the connection opened for the command (the search result stays held).
    virtual bool close() = 0;
    /// Resets the card (power cycle) so that no PIN or key authentication outlives the
    /// command; false when the channel cannot do that (the caller then logs out in the
    /// application's own way).
    virtual bool reset_card() { return false; }
    /// Keeps every other client away from the key until end_transaction() or close(), so
    /// that no one else's command runs while a PIN is verified or a key authenticated.
    /// Throws CCIDError (utils/qz_ccid) when that cannot be had. A channel that only this
    /// process can reach (the HID interface, opened by one process) has nothing to do.
    virtual void begin_transaction() {}
    /// Lets other clients reach the key again (after the card reset).
    virtual void end_transaction() {}
};

}  // namespace qorvan
