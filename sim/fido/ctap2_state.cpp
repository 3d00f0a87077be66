// The simulated authenticator's profile settings (Config) and persistent state (State) to
// and from JSON: the one place where the state file's FIDO2 part is read and written.
#include "sim/fido/ctap2_impl.hpp"
#include "sim/state/state_json.hpp"

#include <stdexcept>

namespace qz::sim {

using namespace ctap2;

// Only keys present in the JSON overwrite Config's defaults, and absent keys keep them. A present
// key of the wrong type throws from nlohmann's get_to.
Ctap2Authenticator::Config Ctap2Authenticator::Config::from_json(const nlohmann::json& j) {
    Config c;
    auto get = [&](const char* key, auto& field) {
        if (j.contains(key)) j.at(key).get_to(field);
    };
    get("versions", c.versions);
    get("extensions", c.extensions);
    get("options", c.options);
    get("client_pin", c.client_pin);
    get("u2f", c.u2f);
    get("pin_uv_protocols", c.pin_uv_protocols);
    get("max_msg_size", c.max_msg_size);
    // aaguid is read as hex and must decode to exactly 16 bytes. When the key is omitted, the
    // default is kept without this check.
    if (j.contains("aaguid")) {
        c.aaguid = qorvan::hex::decode(j.at("aaguid").get<std::string>());
        if (c.aaguid.size() != 16) throw std::invalid_argument("aaguid must be 16 bytes");
    }
    get("min_pin_length", c.min_pin_length);
    get("pin_retries", c.pin_retries);
    get("max_consecutive_pin_failures", c.max_consecutive_pin_failures);
    get("reset_requires_touch", c.reset_requires_touch);
    get("reset_window_ms", c.reset_window_ms);
    get("auto_touch", c.auto_touch);
    get("touch_timeout_ms", c.touch_timeout_ms);
    get("attestation", c.attestation);
    // This check runs whether or not the key was present, so the default attestation value is held
    // to it as well.
    if (c.attestation != "self" && c.attestation != "basic")
        throw std::invalid_argument("attestation must be \"self\" or \"basic\"");
    get("max_resident_credentials", c.max_resident_credentials);
    get("max_creds_in_list", c.max_creds_in_list);
    get("max_cred_id_length", c.max_cred_id_length);
    get("transports", c.transports);
    get("firmware_version", c.firmware_version);
    get("token_lifetime_ms", c.token_lifetime_ms);
    get("next_assertion_timeout_ms", c.next_assertion_timeout_ms);
    get("fingerprint_sensor", c.fingerprint_sensor);
    get("fingerprint_kind", c.fingerprint_kind);
    get("samples_required", c.samples_required);
    get("max_templates", c.max_templates);
    get("max_template_name", c.max_template_name);
    get("uv_retries", c.uv_retries);
    get("capture_timeout_ms", c.capture_timeout_ms);
    get("auto_finger", c.auto_finger);
    get("max_large_blob_array", c.max_large_blob_array);
    // 0 is accepted as is. Any other value must allow at least 17 bytes, the smallest total
    // large_blobs accepts: one data byte plus the 16-byte check.
    if (c.max_large_blob_array != 0 && c.max_large_blob_array < 17)
        throw std::invalid_argument("max_large_blob_array must be 0 or at least 17");
    get("authenticator_config", c.authenticator_config);
    get("max_rpids_for_min_pin", c.max_rpids_for_min_pin);
    return c;
}

// Writes every field that from_json reads, under the same keys, with aaguid as hex text.
nlohmann::json Ctap2Authenticator::Config::to_json() const {
    return {{"versions", versions},
            {"extensions", extensions},
            {"options", options},
            {"client_pin", client_pin},
            {"u2f", u2f},
            {"pin_uv_protocols", pin_uv_protocols},
            {"max_msg_size", max_msg_size},
            {"aaguid", hex_encode(aaguid)},
            {"min_pin_length", min_pin_length},
            {"pin_retries", pin_retries},
            {"max_consecutive_pin_failures", max_consecutive_pin_failures},
            {"reset_requires_touch", reset_requires_touch},
            {"reset_window_ms", reset_window_ms},
            {"auto_touch", auto_touch},
            {"touch_timeout_ms", touch_timeout_ms},
            {"attestation", attestation},
            {"max_resident_credentials", max_resident_credentials},
            {"max_creds_in_list", max_creds_in_list},
            {"max_cred_id_length", max_cred_id_length},
            {"transports", transports},
            {"firmware_version", firmware_version},
            {"token_lifetime_ms", token_lifetime_ms},
            {"next_assertion_timeout_ms", next_assertion_timeout_ms},
            {"fingerprint_sensor", fingerprint_sensor},
            {"fingerprint_kind", fingerprint_kind},
            {"samples_required", samples_required},
            {"max_templates", max_templates},
            {"max_template_name", max_template_name},
            {"uv_retries", uv_retries},
            {"capture_timeout_ms", capture_timeout_ms},
            {"auto_finger", auto_finger},
            {"max_large_blob_array", max_large_blob_array},
            {"authenticator_config", authenticator_config},
            {"max_rpids_for_min_pin", max_rpids_for_min_pin}};
}

// Byte fields are written as hex. pin_hash becomes JSON null when no PIN is set, and from_json
// reads null back as no PIN.
nlohmann::json Ctap2Authenticator::State::to_json() const {
    nlohmann::json creds = nlohmann::json::array();
    for (const auto& c : credentials) {
        creds.push_back({{"id", hex_encode(c.id)},
                         {"rp_id", c.rp_id},
                         {"rp_name", c.rp_name},
                         {"user_id", hex_encode(c.user_id)},
                         {"user_name", c.user_name},
                         {"display_name", c.display_name},
                         {"created", c.created}});
        // large_blob_key is omitted when empty, and from_json's default of an empty value restores
        // that.
        if (!c.large_blob_key.empty())
            creds.back()["large_blob_key"] = hex_encode(c.large_blob_key);
    }
    nlohmann::json fingers = nlohmann::json::array();
    // Only each template's id (as hex) and name are stored.
    for (const auto& t : templates) fingers.push_back({{"id", hex_encode(t.id)}, {"name", t.name}});
    return {
        {"pin_hash", pin_hash ? nlohmann::json(hex_encode(*pin_hash)) : nlohmann::json(nullptr)},
        {"pin_retries", pin_retries},
        {"pin_consecutive_failures", pin_consecutive_failures},
        {"force_pin_change", force_pin_change},
        {"credentials", creds},
        {"sign_count", sign_count},
        {"next_created", next_created},
        {"wrapping_key", hex_encode(wrapping_key)},
        {"attestation_key", hex_encode(attestation_key)},
        {"attestation_cert", hex_encode(attestation_cert)},
        {"templates", fingers},
        {"uv_retries", uv_retries},
        {"next_template_id", next_template_id},
        {"large_blob_array", hex_encode(large_blob_array)},
        {"always_uv", always_uv},
        {"min_pin_length", min_pin_length},
        {"min_pin_length_rpids", min_pin_length_rpids},
        {"pin_length", pin_length}};
}

// Starts from a default State and replaces a field only when its key is present, using the
// state_json helpers with the current value as fallback. Array elements are parsed inside
// sj::within with labels such as credentials[2].
Ctap2Authenticator::State Ctap2Authenticator::State::from_json(const nlohmann::json& j) {
    namespace sj = state_json;
    State s;
    sj::object(j);
    auto get = [&](const char* key, auto& field) { field = sj::optional(j, key, field); };
    auto hex = [&](const char* key, Bytes& field) { field = sj::optional_hex(j, key, field); };
    // An absent or null pin_hash both mean no PIN. A present value must be hex of exactly 16
    // bytes.
    if (j.contains("pin_hash") && !j.at("pin_hash").is_null()) {
        s.pin_hash = sj::required_hex(j, "pin_hash");
        if (s.pin_hash->size() != 16) throw sj::StateError("pin_hash: must be 16 bytes");
    }
    get("pin_retries", s.pin_retries);
    get("pin_consecutive_failures", s.pin_consecutive_failures);
    get("force_pin_change", s.force_pin_change);
    get("sign_count", s.sign_count);
    get("next_created", s.next_created);
    // Missing byte fields keep State's defaults, for example an empty large_blob_array, which
    // blob_array then replaces with the 17-byte default.
    hex("wrapping_key", s.wrapping_key);
    hex("attestation_key", s.attestation_key);
    hex("attestation_cert", s.attestation_cert);
    get("uv_retries", s.uv_retries);
    get("next_template_id", s.next_template_id);
    hex("large_blob_array", s.large_blob_array);
    get("always_uv", s.always_uv);
    get("min_pin_length", s.min_pin_length);
    get("min_pin_length_rpids", s.min_pin_length_rpids);
    get("pin_length", s.pin_length);
    // Each template needs a hex id, and its name defaults to empty.
    if (const auto* templates = sj::optional_array(j, "templates")) {
        for (std::size_t i = 0; i < templates->size(); ++i) {
            const auto& t = (*templates)[i];
            sj::within("templates[" + std::to_string(i) + "]", [&] {
                sj::object(t);
                s.templates.push_back(
                    {sj::required_hex(t, "id"), sj::optional<std::string>(t, "name", "")});
            });
        }
    }
    // Each credential needs id, rp_id and user_id. The names default to empty and created defaults
    // to 0.
    if (const auto* creds = sj::optional_array(j, "credentials")) {
        for (std::size_t i = 0; i < creds->size(); ++i) {
            const auto& c = (*creds)[i];
            sj::within("credentials[" + std::to_string(i) + "]", [&] {
                sj::object(c);
                ResidentCredential rc;
                rc.id = sj::required_hex(c, "id");
                rc.rp_id = sj::required<std::string>(c, "rp_id");
                rc.user_id = sj::required_hex(c, "user_id");
                rc.rp_name = sj::optional<std::string>(c, "rp_name", "");
                rc.user_name = sj::optional<std::string>(c, "user_name", "");
                rc.display_name = sj::optional<std::string>(c, "display_name", "");
                rc.created = sj::optional<std::uint64_t>(c, "created", 0);
                rc.large_blob_key = sj::optional_hex(c, "large_blob_key", {});
                // An absent or empty large_blob_key is allowed; any other length must be exactly
                // 32 bytes.
                if (!rc.large_blob_key.empty() && rc.large_blob_key.size() != 32)
                    throw sj::StateError("large_blob_key: must be 32 bytes");
                s.credentials.push_back(std::move(rc));
            });
        }
    }
    return s;
}

}  // namespace qz::sim
