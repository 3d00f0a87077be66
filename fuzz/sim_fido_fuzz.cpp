// libFuzzer target of the simulated key's FIDO side, the code that faces any host process:
// byte 0 picks the target (even: the CTAP2 authenticator, odd: the CTAPHID function); the
// rest is a sequence of 2-byte-length-prefixed CTAP2 requests, or of 64-byte output reports.
// For the authenticator, bit 1 adds the fingerprint sensor and the FIDO_2_1_PRE prototype
// codes, bit 2 a PIN "1234" already set, and bit 3 a signed session: the harness, as a
// client, takes a PIN/UV auth token (credential management and bio enrollment permissions)
// after making two resident credentials, and every request of the input whose first byte is
// a credential-management (0x0A, 0x41) or bio-enrollment (0x09, 0x40) command is read as
// command, sub-command, then raw CBOR sub-command parameters, and sent with the
// pinUvAuthParam the token gives it, so the code behind the token check is reached.
// Every request must get an answer with a status byte; nothing may crash or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/ctaphid_function.hpp"
#include "fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

/// The authenticator seen through the FIDO2 library (CTAPHID is not involved here).
class Direct : public qzfido2::CtapDevice {
public:
    explicit Direct(qz::sim::Ctap2Authenticator& a) : a_(a) {}
    qzfido2::Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const qzfido2::Event*,
                        const qzfido2::KeepAliveCallback&) override {
        if (cmd != 0x10) return {0x90, 0x00};  // the SELECT before getInfo
        return a_.handle(Bytes(data.begin(), data.end()));
    }

private:
    qz::sim::Ctap2Authenticator& a_;
};

/// A client session with a PIN/UV auth token, for signing the fuzzed management requests.
struct Session {
    std::shared_ptr<const qzfido2::ctap2::PinProtocolV1> protocol;
    qzfido2::SecureBytes token;
};

/// Makes two resident credentials, then takes a token for credential management (and bio
/// enrollment with a sensor). Throws when the authenticator refuses (a finding then).
Session open_session(qz::sim::Ctap2Authenticator& a, bool sensor) {
    namespace cbor = qzfido2::cbor;
    using qzfido2::ctap2::ClientPin;
    Direct dev(a);
    qzfido2::ctap2::Ctap2 ctap(dev);
    ClientPin pin(ctap);
    const Bytes cdh(32, 0xC0);
    for (std::uint8_t user = 1; user <= 2; ++user) {
        const auto mc = pin.get_pin_token("1234", ClientPin::MAKE_CREDENTIAL, "example.com");
        ctap.make_credential(
            cdh, cbor::Value(cbor::Map{{cbor::Value("id"), cbor::Value("example.com")}}),
            cbor::Value(cbor::Map{{cbor::Value("id"), cbor::Value(Bytes{user})},
                                  {cbor::Value("name"), cbor::Value("u")}}),
            cbor::Value(cbor::Array{
                cbor::Value(cbor::Map{{cbor::Value("alg"), cbor::Value::negative(6)},
                                      {cbor::Value("type"), cbor::Value("public-key")}})}),
            {}, {}, cbor::Value(cbor::Map{{cbor::Value("rk"), cbor::Value(true)}}),
            cbor::Value(pin.protocol().authenticate(mc, cdh)),
            cbor::Value(pin.protocol().version()));
    }
    const std::uint32_t perms = ClientPin::CREDENTIAL_MGMT | (sensor ? ClientPin::BIO_ENROLL : 0);
    return Session{pin.protocol_ptr(), pin.get_pin_token("1234", perms)};
}

/// CBOR head of major type `major` with argument `n`.
void head(Bytes& out, std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)});
    }
}

/// A credential-management or bio-enrollment request from `item` (command, sub-command, raw
/// CBOR parameters), signed with the session's token as CTAP 2.1 §6.8 and §6.7 say.
Bytes signed_request(const Session& s, const Bytes& item) {
    const std::uint8_t cmd = item[0];
    const bool bio = cmd == 0x09 || cmd == 0x40;
    const std::uint8_t sub = item.size() > 1 ? item[1] : 0;
    const Bytes params(item.begin() + std::min<std::ptrdiff_t>(2, std::ptrdiff_t(item.size())),
                       item.end());
    Bytes message;
    if (bio) message.push_back(0x01);  // modality: fingerprint
    message.push_back(sub);
    message.insert(message.end(), params.begin(), params.end());
    const Bytes param = s.protocol->authenticate(s.token, message);
    Bytes out{cmd};
    head(out, 5, (bio ? 4 : 3) + (params.empty() ? 0 : 1));
    std::uint8_t key = 1;
    if (bio) out.insert(out.end(), {key++, 0x01});
    out.push_back(key++);
    head(out, 0, sub);
    if (!params.empty()) {
        out.push_back(key);
        out.insert(out.end(), params.begin(), params.end());
    }
    ++key;
    out.insert(out.end(), {key++, static_cast<std::uint8_t>(s.protocol->version())});
    out.push_back(key);
    head(out, 2, param.size());
    out.insert(out.end(), param.begin(), param.end());
    return out;
}

void authenticator(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
    qz::sim::Ctap2Authenticator::Config cfg;
    cfg.reset_window_ms = 0;
    if (mode & 2) {
        cfg.fingerprint_sensor = true;
        cfg.versions = {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
        cfg.samples_required = 2;
        cfg.max_templates = 3;
        cfg.capture_timeout_ms = 1;
    }
    qz::sim::Ctap2Authenticator::State state;
    const bool signing = mode & 8;
    if ((mode & 4) || signing) {
        // LEFT(SHA-256("1234"), 16)
        state.pin_hash = Bytes{0x03, 0xac, 0x67, 0x42, 0x16, 0xf3, 0xe1, 0x5c,
                               0x76, 0x1e, 0xe1, 0xa5, 0xe2, 0x55, 0xf0, 0x67};
    }
    qz::sim::Ctap2Authenticator a(cfg, state);
    std::optional<Session> session;
    if (signing) session = open_session(a, mode & 2);
    std::size_t off = 0;
    while (off + 2 <= size) {
        std::size_t len = std::size_t(data[off] << 8 | data[off + 1]) % 1400;
        off += 2;
        len = std::min(len, size - off);
        Bytes request(data + off, data + off + len);
        off += len;
        if (session && !request.empty() &&
            (request[0] == 0x0A || request[0] == 0x41 || request[0] == 0x09 || request[0] == 0x40))
            request = signed_request(*session, request);
        const Bytes out = a.handle(request);
        if (out.empty()) __builtin_trap();
    }
}

void ctaphid(const std::uint8_t* data, std::size_t size) {
    qz::sim::CtaphidFunction::Config cfg;
    cfg.message_timeout_ms = 5;
    qz::sim::CtaphidFunction fn(cfg);
    fn.set_cbor_handler([](const Bytes& r, qz::sim::HandlerContext&) { return r; });
    fn.set_apdu_handler([](const Bytes& r) { return r; });
    std::uint8_t report[qz::sim::ctaphid::REPORT_SIZE];
    for (std::size_t off = 0; off < size; off += sizeof report) {
        std::memset(report, 0, sizeof report);
        std::memcpy(report, data + off, std::min(sizeof report, size - off));
        fn.receive(report);
        while (fn.next_report(report, 0)) {}
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    if (data[0] & 1)
        ctaphid(data + 1, size - 1);
    else
        authenticator(data[0], data + 1, size - 1);
    return 0;
}
