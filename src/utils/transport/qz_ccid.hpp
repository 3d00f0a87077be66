// The smart-card transport: finds the key's reader through PC/SC, connects to its card
// and exchanges APDUs with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utils/transport/apdu_channel.hpp"
#include "utils/platform/ports.hpp"

namespace qorvan {

/// A failure of smart-card communication.
class CCIDError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A status word a caller treats as failure; reads "APDU error: SW=0x%04x".
class APDUError : public CCIDError {
public:
    APDUError(Bytes data, std::uint32_t sw);
    Bytes data;        ///< response data
    std::uint32_t sw;  ///< status word
};

/// The process-wide smart-card transport (`m_ccid_obj`); holds the reader its last
/// search accepted until release(). Not locked (see QZ_HID).
class QZ_CCID : public ApduChannel {
public:
    static constexpr int RETRY_TIMES = 3;       ///< connection and transmission attempts
    static constexpr int TYPE_DEVICE = 1;       ///< the key's own reader was found
    static constexpr int TYPE_READER = 2;       ///< a key in an external reader (never set)
    static constexpr int kMaxGetResponse = 32;  ///< GET RESPONSE rounds after 61xx

    /// Reader names of the key found ({held reader} when one is held).
    std::vector<std::string> find();
    /// Connects to the card of the held reader (T=0, then T=1; the protocol that last
    /// connected on the held reader first). When that fails on a reader held from an
    /// earlier search, the search is released and made anew once, and the connection
    /// tried on the reader it finds.
    bool open();
    /// Number of searches that asked the PC/SC service and found the key's reader (a held
    /// reader does not count).
    std::uint64_t search_count() const { return searches_; }
    /// Disconnects; always true.
    bool close() override;
    /// SCardReconnect with SCARD_RESET_CARD: the card forgets PINs and authentications.
    bool reset_card() override;
    /// SCardBeginTransaction on the open connection (once; nested calls do nothing).
    /// Throws CCIDError when there is no connection or the PC/SC service refuses.
    void begin_transaction() override;
    /// SCardEndTransaction when a transaction is held.
    void end_transaction() override;
    /// True while this process holds a PC/SC transaction on the card.
    bool in_transaction() const { return in_transaction_; }
    /// Resets every field to its value at creation.
    void release();
    /// Exchanges one APDU (0xFFFF: no usable answer after RETRY_TIMES attempts). Inside a
    /// transaction a failed transmission is not retried on a new connection: that one
    /// would hold no transaction, and other clients could reach the card's state.
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string& apdu_text) override;
    /// The card's ATR when the key's reader was found, else empty.
    std::string get_atr() const { return type == TYPE_DEVICE ? atr : std::string(); }
    /// ["CCID"] while one key's reader is found.
    const std::vector<std::string>& get_ccid_transport() const { return transport_list; }

    std::unique_ptr<qz::port::PcscCard> cardconnection;  ///< connection to the card, or null
    std::optional<std::string> reader;                   ///< the held reader
    std::optional<qz::port::PcscProtocol> protocol;      ///< last connected on the held reader
    std::string atr;                                     ///< ATR, upper-case hex
    std::vector<std::string> transport_list;             ///< ["CCID"] or empty
    int type = 0;                                        ///< 0 or TYPE_DEVICE

private:
    /// Up to RETRY_TIMES connection attempts on the held reader.
    bool connect_attempts();
    /// One transmission with its GET RESPONSE rounds; false when the link failed.
    bool transmit(const Bytes& cmd, Bytes& resp, std::uint32_t& sw);

    bool in_transaction_ = false;  ///< a PC/SC transaction is held on cardconnection
    bool held_ = false;            ///< the last find() returned a reader found before it
    bool proven_ = false;          ///< the current search served an opening
    std::uint64_t searches_ = 0;   ///< searches that asked the PC/SC service
};

/// The process-wide smart-card transport.
QZ_CCID& m_ccid_obj();

/// True for a reader name of the maker's key.
bool is_key_reader(const std::string& name);

}  // namespace qorvan
