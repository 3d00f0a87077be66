// The maker's FIDO HID devices (QZ_FIDO) and the FIDO2 controller the `fido` commands use
// (Fido2Controller): a thin facade over qzfido2's Ctap2, ClientPin, CredentialManagement
// and FPBioEnrollment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qzfido2/ctap2.hpp"
#include "qzfido2/hid.hpp"
#include "utils/transport/apdu_channel.hpp"

namespace qorvan {

/// Finds the maker's FIDO HID devices and carries APDUs to the one in use in CTAPHID MSG
/// frames. Foreign devices are never opened.
class QZ_FIDO : public ApduChannel {
public:
    using Device = std::shared_ptr<qzfido2::hid::CtapHidDevice>;

    /// Opens every FIDO HID device whose vendor and product IDs are in DICT_VID_PID, in
    /// listing order. Also forgets the bio-enrollment tokens of keys no longer present.
    std::vector<Device> find();
    /// Remembers `dev` as the device in use; returns true.
    bool open(Device dev);
    /// Closes the device in use, if any; returns true.
    bool close() override;
    /// One APDU in one CTAPHID MSG exchange: (response data, status word); (empty, 0xFFFF)
    /// with no device in use or when the device gives no usable answer.
    std::pair<Bytes, std::uint32_t> sendApdu(const std::string& apdu_text) override;

private:
    Device dev_;  ///< the device in use (none at first)
};

/// The process-wide FIDO device finder.
QZ_FIDO& m_fido_obj();

/// A resident credential as listed by credential management.
struct ResidentCredential {
    qzfido2::cbor::Value credential_id;  ///< descriptor {"id": bytes, "type": text}
    std::string rp_id;                   ///< the RP entity's "id"
    std::string user_name;               ///< the user entity's "name"; empty when it has none
    /// The descriptor's "id" and "type".
    const qzfido2::Bytes& id() const;
    const std::string& type() const;
};

/// What enrollment_begin returns.
struct EnrollmentBegin {
    qzfido2::Bytes template_id;                        ///< chosen by the key
    qzfido2::ctap2::FPBioEnrollment::FEEDBACK status;  ///< status of the first sample
    std::uint64_t remaining;                           ///< samples still needed
};

/// Writes "touch the key" and a line end to file descriptor 2 when it is a terminal.
void announce_touch_on_terminal();

/// The key's device as a controller's Ctap2 sees it: calls go to the device unchanged, and
/// the first UPNEEDED keep-alive of the controller's life calls Fido2Settings::touch_prompt.
class TouchPromptDevice : public qzfido2::CtapDevice {
public:
    explicit TouchPromptDevice(qzfido2::CtapDevice& device) : device_(device) {}
    qzfido2::Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data = {},
                        const qzfido2::Event* event = nullptr,
                        const qzfido2::KeepAliveCallback& on_keepalive = {}) override;
    void close() override { device_.close(); }

private:
    qzfido2::CtapDevice& device_;  ///< the key's CTAPHID device
    bool prompted_ = false;        ///< touch_prompt was called
};

/// Settings of the controllers the `fido` commands build.
struct Fido2Settings {
    /// Longest a call may go on receiving keep-alives (a finger that never comes, a key
    /// that never answers) before it is cancelled and fails.
    std::chrono::milliseconds call_limit{120000};
    /// Called once per `fido` command when the key first reports that it waits for the user
    /// (CTAPHID keep-alive UPNEEDED). Default: "touch the key" on standard error when that
    /// is a terminal, written past the command's captured output (never a record).
    std::function<void()> touch_prompt = announce_touch_on_terminal;
};
/// The process-wide settings (tests shorten the limit).
Fido2Settings& fido2_settings();

/// The FIDO2 application of one key for one `fido` command. Every library failure reaches
/// the caller unchanged (CtapError for the key's refusals).
class Fido2Controller {
public:
    /// Reads the key's information (twice) and prepares ClientPIN over protocol one.
    explicit Fido2Controller(QZ_FIDO::Device dev);
    Fido2Controller(const Fido2Controller&) = delete;  // ctap_ refers to touch_
    Fido2Controller& operator=(const Fido2Controller&) = delete;

    /// True when the key reported a PIN (or set_pin succeeded since).
    bool has_pin() const { return pin_set_; }
    /// The information read when the controller was built.
    const qzfido2::ctap2::Info& info() const { return info_; }
    qzfido2::ctap2::Ctap2& ctap() { return ctap_; }

    qzfido2::ctap2::ClientPin::Retries get_pin_retries();
    void set_pin(const std::string& pin);
    void change_pin(const std::string& old_pin, const std::string& new_pin);
    /// authenticatorReset; forgets the key's bio-enrollment token whatever the outcome.
    void reset();
    /// Every resident credential: one PIN token with the cm permission (legacy token on
    /// keys without "pinUvAuthToken"), relying parties in the key's order.
    std::vector<ResidentCredential> get_resident_credentials(const std::string& pin);
    /// Deletes every listed credential whose descriptor has the same "id" and "type", with
    /// the one token and CredentialManagement of the listing.
    void delete_resident_credential(const qzfido2::cbor::Value& credential_id,
                                    const std::string& pin);

    /// Starts an enrollment with a be token from the PIN (kept for the following commands).
    EnrollmentBegin enrollment_begin(const std::string& pin);
    /// The next sample, with the kept token.
    qzfido2::ctap2::FPBioEnrollment::Sample enrollment_next(const qzfido2::Bytes& template_id);
    /// The templates, with a token from `pin` when given, else the kept token.
    qzfido2::ctap2::FPBioEnrollment::Templates
    enumerate(const std::optional<std::string>& pin = {});
    /// Removes a template with a be token from the PIN (kept for the following commands).
    void removeenrollment(const qzfido2::Bytes& template_id, const std::string& pin);
    /// Cancels the enrollment in progress (no token needed).
    void cancel_enrollment();
    /// A real fingerprint check: a be token through the key's own user verification
    /// (kept for the following commands).
    void verify_enrollment();

    void close();

private:
    /// Identity of the key for the kept token: its path and serial number.
    std::string key_id() const;
    std::unique_ptr<qzfido2::ctap2::FPBioEnrollment> bio_from_pin(const std::string& pin,
                                                                  bool trace_no_pin);
    std::unique_ptr<qzfido2::ctap2::FPBioEnrollment> bio_from_kept_token();
    template <class F>
    auto forgetting_token_on_auth_error(F&& f);

    QZ_FIDO::Device dev_;
    TouchPromptDevice touch_;  ///< dev_ with the touch prompt, what ctap_ talks to
    qzfido2::ctap2::Ctap2 ctap_;
    qzfido2::ctap2::ClientPin pin_;
    qzfido2::ctap2::Info info_;
    bool pin_set_;
};

/// The kept bio-enrollment tokens (process memory only; never traced).
namespace bio_tokens {
/// Wipes and forgets every kept token (reset of the process, exit).
void forget_all();
/// Number of keys with a kept token (tests).
std::size_t count();
}  // namespace bio_tokens

}  // namespace qorvan
