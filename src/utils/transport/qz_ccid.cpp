// Smart-card transport over PC/SC: reader search, shared-mode connection, APDU exchange
// with GET RESPONSE chaining (ISO 7816-4 §5.3.4).
#include "utils/transport/qz_ccid.hpp"

#include <cstdio>

#include "utils/codec/hex.hpp"
#include "utils/codec/secret_bytes.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/qz_logger.hpp"

namespace qorvan {
namespace {

using qz::port::kPcscNoReaders;
using qz::port::kPcscSuccess;
using qz::port::PcscProtocol;
using qz::port::platform;

constexpr const char* kTitleSend = "QZ_CCID sendApdu";

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string sw_text(std::uint32_t sw) {
    char buf[16];
    // Gives four lower-case hex digits: 0x6982 gives "6982".
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(sw));
    return buf;
}

/// Lists readers until their count is stable; false when the PC/SC service failed.
bool stable_listing(std::vector<std::string>& readers) {
    std::size_t prev = 0;
    // Runs at most ten passes, 100 ms apart. points counts the passes whose reader count equals
    // the one before, not necessarily in a row, so counts 1,1,1,1 stop after the fourth pass.
    for (int pass = 0, points = 0; pass < 10 && points < 3; ++pass) {
        qz::port::PcscResult rv = platform().pcsc->list_readers(readers);
        // kPcscNoReaders counts as an empty listing, not as a failure of the service.
        if (rv == kPcscNoReaders)
            readers.clear();
        else if (rv != kPcscSuccess)
            return false;
        platform().clock->sleep_ms(100);
        if (readers.size() == prev) ++points;
        prev = readers.size();
    }
    return true;
}

}  // namespace

APDUError::APDUError(Bytes d, std::uint32_t s)
    : CCIDError("APDU error: SW=0x" + sw_text(s)), data(std::move(d)), sw(s) {}

bool is_key_reader(const std::string& name) {
    // A reader counts as a key when its name holds "CCID" together with one of three other
    // markers, or "QZ " together with one further marker. The trailing spaces are part of the
    // match.
    return (has(name, "CCID") && (has(name, "QZ ") || has(name, "KJ ") || has(name, "VORNAKE"))) ||
           (has(name, "QZ ") && has(name, "Morlink"));
}

QZ_CCID& m_ccid_obj() {
    static QZ_CCID obj;
    return obj;
}

std::vector<std::string> QZ_CCID::find() {
    // A reader kept from an earlier search is returned without listing again; held_ records this
    // so that open() knows a failed connection may mean a stale reader.
    held_ = reader.has_value();
    if (held_) return {*reader};
    proven_ = false;
    std::vector<std::string> readers, found;
    if (stable_listing(readers)) {
        for (const auto& name : readers) {
            if (!is_key_reader(name)) continue;
            found.push_back(name);
            // Each matching reader overwrites reader, but the choice is kept only when exactly one
            // reader matched.
            reader = name;
            type = TYPE_DEVICE;
        }
    }
    if (found.size() == 1) {
        // Only a search that found exactly one reader raises searches_.
        ++searches_;
        transport_list = {"CCID"};
    } else {
        reader.reset();
        type = 0;
        atr.clear();
        transport_list.clear();
    }
    return found;
}

bool QZ_CCID::open() {
    // proven_ marks a reader that has connected at least once since a listing found it.
    if (connect_attempts()) return proven_ = true;
    // Only a reader that served a connection before can have gone stale (see QZ_HID).
    if (!held_ || !proven_) return false;
    // The held reader may belong to a key that has gone (or been swapped): search anew.
    release();
    // release drops reader, so find lists readers again instead of returning the held one.
    return find().size() == 1 && connect_attempts();
}

bool QZ_CCID::connect_attempts() {
    if (!reader) return false;
    // T=0 first, then T=1; once one has connected on the held reader it goes first, so a
    // T=1-only card does not cost every later command a refused T=0 and the wait after it.
    const bool t1_first = protocol == PcscProtocol::T1;
    const PcscProtocol order[] = {t1_first ? PcscProtocol::T1 : PcscProtocol::T0,
                                  t1_first ? PcscProtocol::T0 : PcscProtocol::T1};
    // With RETRY_TIMES attempts, up to twice that many connects are tried, and each failure is
    // followed by 200 ms.
    for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
        for (PcscProtocol p : order) {
            std::unique_ptr<qz::port::PcscCard> card;
            if (platform().pcsc->connect(*reader, p, card) == kPcscSuccess && card) {
                // close ends any transaction and disconnects the previous connection before the
                // new one replaces it.
                close();
                cardconnection = std::move(card);
                protocol = p;
                atr = hex::encode(cardconnection->atr());
                apdu::trace("QZ_CCID ATR", atr);
                return true;
            }
            platform().clock->sleep_ms(200);
        }
    }
    return false;
}

bool QZ_CCID::close() {
    // The transaction ends before the disconnect, so other clients are not kept away from the
    // card.
    end_transaction();
    if (cardconnection) cardconnection->disconnect();
    cardconnection.reset();
    return true;
}

bool QZ_CCID::reset_card() {
    if (!cardconnection) return false;
    apdu::trace("QZ_CCID", "reset card");
    return cardconnection->reconnect() == kPcscSuccess;
}

void QZ_CCID::begin_transaction() {
    // A second begin while a transaction is open does nothing, so one end_transaction is enough.
    if (in_transaction_) return;
    if (!cardconnection) throw CCIDError("No card connection for a PC/SC transaction");
    const qz::port::PcscResult rv = cardconnection->begin_transaction();
    if (rv != kPcscSuccess) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "Could not get exclusive use of the card (PC/SC error 0x%08lX)",
                      static_cast<unsigned long>(rv));
        throw CCIDError(buf);
    }
    in_transaction_ = true;
}

void QZ_CCID::end_transaction() {
    if (!in_transaction_) return;
    // The flag is cleared first, so end does nothing when repeated, and the flag is cleared even
    // when the connection has gone.
    in_transaction_ = false;
    if (cardconnection) cardconnection->end_transaction();
}

void QZ_CCID::release() {
    close();
    reader.reset();
    protocol.reset();
    atr.clear();
    transport_list.clear();
    type = 0;
}

std::pair<Bytes, std::uint32_t> QZ_CCID::sendApdu(const std::string& apdu_text) {
    // hex::decode throws for text that is not hexadecimal, before anything is sent.
    Bytes cmd = hex::decode(apdu_text);
    apdu::trace(kTitleSend, [&] { return trace_command_line(cmd); });
    Bytes resp;
    std::uint32_t sw = 0xFFFF;
    bool done = false;
    for (int attempt = 0; attempt < RETRY_TIMES && !done; ++attempt) {
        done = cardconnection && transmit(cmd, resp, sw);
        // Inside a transaction a failure is not retried, because reconnecting through close()
        // would end the transaction and let other clients in.
        if (!done && in_transaction_) break;
        if (!done && attempt + 1 < RETRY_TIMES) {
            // Outside a transaction, a failed exchange closes and reconnects before the next
            // attempt; the last attempt does not reconnect.
            close();
            connect_attempts();
        }
    }
    if (!done) {
        resp.clear();
        sw = 0xFFFF;
    }
    // The trace shows only the answer length and the status word, never the response bytes.
    apdu::trace(kTitleSend, [n = resp.size(), sw = sw] { return trace_answer_line(n, sw); });
    wipe(cmd.data(), cmd.size());  // may carry a PIN or key material
    return {resp, sw};
}

bool QZ_CCID::transmit(const Bytes& cmd, Bytes& resp, std::uint32_t& sw) {
    resp.clear();
    Bytes get_response;
    const Bytes* next = &cmd;
    for (int rounds = 0;; ++rounds) {
        Bytes r;
        // An answer without its two status bytes is no answer (card gone mid-command).
        if (cardconnection->transmit(*next, r) != kPcscSuccess || r.size() < 2) return false;
        const std::uint8_t sw1 = r[r.size() - 2], sw2 = r.back();
        // The data of each 61xx round is appended in order. An answer ending 61 10 leads to GET
        // RESPONSE 00 C0 00 00 10 for the next 16 bytes.
        resp.insert(resp.end(), r.begin(), r.end() - 2);
        // SW1 is the high byte, so 90 00 gives 0x9000.
        sw = static_cast<std::uint32_t>(sw1 << 8 | sw2);
        if (sw1 != 0x61) return true;
        if (rounds >= kMaxGetResponse) {
            apdu::trace(kTitleSend, "Error sendApdu: the key keeps answering 61xx");
            resp.clear();
            sw = 0xFFFF;
            // Returning true marks the exchange as done, so sendApdu does not retry and hands back
            // 0xFFFF with no data.
            return true;
        }
        get_response = {0x00, 0xC0, 0x00, 0x00, sw2};
        next = &get_response;
    }
}

}  // namespace qorvan
