// authenticatorBioEnrollment (CTAP 2.1 §6.7) for fingerprint sensors: enrollment of a new
// template sample by sample, cancel, listing, naming and removing templates, and the
// sensor's properties. Requests that change or reveal templates are authenticated with a
// PIN/UV auth token carrying the be permission.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qzfido2/cbor.hpp"
#include "qzfido2/ctap.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/secure_bytes.hpp"

namespace qzfido2::ctap2 {

class FPEnrollmentContext;

/// The modality-independent part of bio enrollment.
class BioEnrollment {
public:
    /// Biometric modalities.
    enum class MODALITY : uint8_t { FINGERPRINT = 1 };
    /// Keys of the answer maps.
    enum class RESULT : uint8_t {
        MODALITY = 1,
        FINGERPRINT_KIND = 2,
        MAX_SAMPLES_REQUIRED = 3,
        TEMPLATE_ID = 4,
        LAST_SAMPLE_STATUS = 5,
        REMAINING_SAMPLES = 6,
        TEMPLATE_INFOS = 7,
    };
    /// Keys of one template entry (and of the set-name and remove parameters).
    enum class TEMPLATE_INFO : uint8_t { ID = 1, NAME = 2 };

    /// True when "bioEnroll" is an option key (whatever its value), or with version
    /// "FIDO_2_1_PRE" the option "userVerificationMgmtPreview" is true.
    static bool is_supported(const Info& info);

    BioEnrollment(Ctap2& ctap, MODALITY modality)
        : ctap_(ctap), modality_(static_cast<uint64_t>(modality)) {}
    virtual ~BioEnrollment() = default;

    /// The authenticator's modality (getModality, not authenticated).
    uint64_t get_modality();

protected:
    Ctap2& ctap_;        ///< the command layer
    uint64_t modality_;  ///< the modality sent with every sub-command
};

/// Fingerprint enrollment. Protocol and token may both be absent; the object then runs
/// only the sub-commands without authentication. Keeps a copy of the token and wipes it
/// when destroyed. Not thread-safe.
class FPBioEnrollment : public BioEnrollment {
public:
    /// Sub-commands (request key 2).
    enum class CMD : uint8_t {
        ENROLL_BEGIN = 1,
        ENROLL_CAPTURE_NEXT = 2,
        ENROLL_CANCEL = 3,
        ENUMERATE_ENROLLMENTS = 4,
        SET_NAME = 5,
        REMOVE_ENROLLMENT = 6,
        GET_SENSOR_INFO = 7,
    };
    /// Keys of the sub-command parameter map (request key 3).
    enum class PARAM : uint8_t { TEMPLATE_ID = 1, TEMPLATE_NAME = 2, TIMEOUT_MS = 3 };
    /// Status of the last sample (CTAP 2.1 §6.7.3, lastEnrollSampleStatus).
    enum class FEEDBACK : uint8_t {
        FP_GOOD = 0x00,
        FP_TOO_HIGH = 0x01,
        FP_TOO_LOW = 0x02,
        FP_TOO_LEFT = 0x03,
        FP_TOO_RIGHT = 0x04,
        FP_TOO_FAST = 0x05,
        FP_TOO_SLOW = 0x06,
        FP_POOR_QUALITY = 0x07,
        FP_TOO_SKEWED = 0x08,
        FP_TOO_SHORT = 0x09,
        FP_MERGE_FAILURE = 0x0A,
        FP_EXISTS = 0x0B,
        FP_DATABASE_FULL = 0x0C,
        NO_USER_ACTIVITY = 0x0D,
        NO_UP_TRANSITION = 0x0E,
    };
    /// Member name ("FP_GOOD").
    static std::string feedback_name(FEEDBACK f);
    /// Text form "0x00 - FP_GOOD".
    static std::string feedback_text(FEEDBACK f);
    /// Debug form "<FEEDBACK.FP_GOOD: 0>".
    static std::string feedback_repr(FEEDBACK f);
    /// The member of `value`; throws for a value outside the table.
    static FEEDBACK to_feedback(uint64_t value);

    /// What enroll_begin returns.
    struct Begin {
        Bytes template_id;   ///< chosen by the authenticator
        FEEDBACK status;     ///< status of the first sample
        uint64_t remaining;  ///< samples still needed
    };
    /// What enroll_capture_next returns.
    struct Sample {
        FEEDBACK status;     ///< status of this sample
        uint64_t remaining;  ///< samples still needed
    };
    /// Templates as (ID, friendly name) in the authenticator's order.
    using Templates = std::vector<std::pair<Bytes, std::string>>;

    /// Checks support ("Authenticator does not support BioEnroll") and asks the modality,
    /// which must be fingerprint.
    FPBioEnrollment(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol = nullptr,
                    std::span<const uint8_t> pin_uv_token = {});
    ~FPBioEnrollment() override;
    FPBioEnrollment(const FPBioEnrollment&) = delete;
    FPBioEnrollment& operator=(const FPBioEnrollment&) = delete;

    /// Answer keys 2 and 3 (not authenticated).
    cbor::Value get_fingerprint_sensor_info();
    /// Starts an enrollment and takes its first sample.
    Begin enroll_begin(std::optional<uint64_t> timeout_ms = {}, const Event* event = nullptr,
                       const KeepAliveCallback& on_keepalive = {});
    /// Takes the next sample of the enrollment of `template_id`.
    Sample enroll_capture_next(std::span<const uint8_t> template_id,
                               std::optional<uint64_t> timeout_ms = {},
                               const Event* event = nullptr,
                               const KeepAliveCallback& on_keepalive = {});
    /// Cancels the enrollment in progress (not authenticated).
    void enroll_cancel();
    /// A new enrollment context on this object (nothing is sent yet).
    FPEnrollmentContext enroll(std::optional<uint64_t> timeout_ms = {});
    /// Every template; empty when the authenticator answers INVALID_OPTION (none enrolled).
    /// A template without a friendly name is listed with the empty name.
    Templates enumerate_enrollments();
    /// Names a template.
    void set_name(std::span<const uint8_t> template_id, const std::string& name);
    /// Removes a template.
    void remove_enrollment(std::span<const uint8_t> template_id);

private:
    friend class FPEnrollmentContext;
    std::optional<cbor::Value> call(CMD sub_cmd, std::optional<cbor::Map> params = {},
                                    bool auth = true, const Event* event = nullptr,
                                    const KeepAliveCallback& on_keepalive = {});
    cbor::Value call_map(CMD sub_cmd, std::optional<cbor::Map> params = {}, bool auth = true,
                         const Event* event = nullptr, const KeepAliveCallback& on_keepalive = {});

    std::shared_ptr<const PinProtocolV1> protocol_;
    SecureBytes token_;  ///< the PIN/UV auth token, wiped whenever it is given up
};

/// A sample of an enrollment that was not good; the enrollment goes on.
class CaptureError : public std::runtime_error {
public:
    explicit CaptureError(FPBioEnrollment::FEEDBACK code);
    FPBioEnrollment::FEEDBACK code;  ///< the sample's status
};

/// One enrollment driven sample by sample. The bio object must outlive the context.
class FPEnrollmentContext {
public:
    FPEnrollmentContext(FPBioEnrollment& bio, std::optional<uint64_t> timeout_ms)
        : bio_(bio), timeout_(timeout_ms) {}

    /// Takes one sample: the template ID once the enrollment is complete, nothing while
    /// samples remain. A sample other than FP_GOOD throws CaptureError; the next capture
    /// continues the same enrollment.
    std::optional<Bytes> capture(const Event* event = nullptr,
                                 const KeepAliveCallback& on_keepalive = {});
    /// Cancels the enrollment and forgets its template ID.
    void cancel();

    const std::optional<Bytes>& template_id() const { return template_id_; }
    std::optional<uint64_t> remaining() const { return remaining_; }

private:
    FPBioEnrollment& bio_;
    std::optional<uint64_t> timeout_;    ///< capture time-out in ms, absent: the key's own
    std::optional<Bytes> template_id_;   ///< absent until the first sample
    std::optional<uint64_t> remaining_;  ///< absent until the first sample
};

}  // namespace qzfido2::ctap2
