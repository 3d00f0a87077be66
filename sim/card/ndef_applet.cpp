// NDEF application (NFC Forum Type 4 Tag operation, mapping version 2.0).
#include "utils/codec/hex.hpp"
#include "sim/card/ndef_applet.hpp"

#include "sim/state/profile.hpp"
#include "sim/state/state_json.hpp"
#include "sim/card/status_words.hpp"

namespace qz::sim {
namespace {
// File identifiers of the capability container and the NDEF file; E104 matches the file control
// TLV inside kCc.
constexpr std::uint16_t kCcFile = 0xE103, kNdefFile = 0xE104;
// Capability container: CCLEN 15, version 2.0, MLe 0x3B, MLc 0x34, NDEF file control TLV
// (file E104, 1024 bytes, read and write access granted).
const Bytes kCc{0x00, 0x0F, 0x20, 0x00, 0x3B, 0x00, 0x34, 0x04,
                0x06, 0xE1, 0x04, 0x04, 0x00, 0x00, 0x00};
}  // namespace

Response NdefApplet::select() {
    // Selecting the application drops any file selection, so READ and UPDATE BINARY need a new
    // SELECT FILE after it.
    file_ = 0;
    return {{}, sw::OK};
}

Response NdefApplet::process(const Apdu& apdu, KeyServices& key) {
    if (apdu.cla != 0x00) return {{}, sw::CLA_NOT_SUPPORTED};
    switch (apdu.ins) {
    case 0xA4: return select_file(apdu);
    case 0xB0: return read_binary(apdu);
    case 0xD6: return update_binary(apdu, key);
    default: return {{}, sw::INS_NOT_SUPPORTED};
    }
}

Response NdefApplet::select_file(const Apdu& apdu) {
    // Only P1 00 (selection by identifier) with exactly a two-byte identifier is taken.
    if (apdu.p1 != 0x00 || apdu.data.size() != 2) return {{}, sw::INCORRECT_P1P2};
    const std::uint16_t fid = static_cast<std::uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    if (fid != kCcFile && fid != kNdefFile) return {{}, sw::FILE_NOT_FOUND};
    file_ = fid;
    return {{}, sw::OK};
}

Response NdefApplet::read_binary(const Apdu& apdu) const {
    if (file_ == 0) return {{}, sw::CONDITIONS_NOT_SATISFIED};
    const Bytes& f = file_ == kCcFile ? kCc : ndef_;
    // P1 P2 give the byte offset; an offset equal to the file size passes and reads nothing.
    const std::size_t off = static_cast<std::size_t>(apdu.p1 << 8 | apdu.p2);
    if (off > f.size()) return {{}, sw::WRONG_P1P2};
    // An absent Le reads up to 256 bytes, and the answer stops at the file's end, e.g. offset 10
    // into the 15-byte kCc returns 5 bytes.
    const std::size_t want = apdu.le < 0 ? 256 : static_cast<std::size_t>(apdu.le);
    const std::size_t n = std::min(want, f.size() - off);
    return {Bytes(f.begin() + off, f.begin() + off + n), sw::OK};
}

Response NdefApplet::update_binary(const Apdu& apdu, KeyServices& key) {
    // Only the NDEF file is writable; the capability container stays fixed.
    if (file_ != kNdefFile) return {{}, sw::CONDITIONS_NOT_SATISFIED};
    const std::size_t off = static_cast<std::size_t>(apdu.p1 << 8 | apdu.p2);
    if (apdu.data.empty()) return {{}, sw::WRONG_LENGTH};
    if (off + apdu.data.size() > kMaxFile) return {{}, sw::WRONG_P1P2};
    // The file grows zero-filled to cover the write, e.g. a 2-byte file written with 3 bytes at
    // offset 4 becomes 7 bytes, bytes 2 and 3 zero.
    if (ndef_.size() < off + apdu.data.size()) ndef_.resize(off + apdu.data.size(), 0);
    std::copy(apdu.data.begin(), apdu.data.end(), ndef_.begin() + off);
    // Every accepted write is persisted at once.
    key.save();
    return {{}, sw::OK};
}

nlohmann::json NdefApplet::save() const { return {{"file", qorvan::hex::encode(ndef_)}}; }

void NdefApplet::load(const nlohmann::json& state) {
    namespace sj = state_json;
    sj::object(state);
    // An absent "file" gives a file holding only NLEN 00 00; the size checks keep the two NLEN
    // bytes present and the file within kMaxFile.
    Bytes f = sj::optional_hex(state, "file", {0x00, 0x00});
    if (f.size() < 2 || f.size() > kMaxFile) throw sj::StateError("file: size out of range");
    ndef_ = std::move(f);
}

}  // namespace qz::sim
