// The simulated authenticator's profile settings (Config) and persistent state (State) to
// and from JSON: the one place where the state file's FIDO2 part is read and written.
#include "sim/ctap2_impl.hpp"

#include <stdexcept>

namespace qz::sim {

using namespace ctap2;

// Starts from a default Config and overwrites only the keys present in j, so a partial profile
// keeps the defaults for everything else; a key present with the wrong JSON type makes get_to
// throw and aborts the whole load.
Ctap2Authenticator::Config Ctap2Authenticator::Config::from_json(const nlohmann::json& j) {
    Config c;
    // A generic lambda: auto& deduces each member's type, so one helper fills strings, lists,
    // maps, integers and booleans alike.
    auto get = [&](const char* key, auto& field) {
        if (j.contains(key)) j.at(key).get_to(field);
    };
    get("versions", c.versions);
    get("extensions", c.extensions);
    get("options", c.options);
    get("client_pin", c.client_pin);
    get("pin_uv_protocols", c.pin_uv_protocols);
    get("max_msg_size", c.max_msg_size);
    // The aaguid is stored as hex text and must decode to exactly 16 bytes, so 32 hex digits pass
    // and 30 throw; without the key the default aaguid stays and is not checked here.
    if (j.contains("aaguid")) {
        c.aaguid = hex_decode(j.at("aaguid").get<std::string>());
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
    // Runs whether or not the key was present, so it checks the final value, default or loaded;
    // any other string fails the whole profile.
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
    return c;
}

// Writes the same keys that from_json reads, with the aaguid as hex, so a written profile reads
// back into the same field values.
nlohmann::json Ctap2Authenticator::Config::to_json() const {
    return {{"versions", versions},
            {"extensions", extensions},
            {"options", options},
            {"client_pin", client_pin},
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
            {"auto_finger", auto_finger}};
}

// Byte fields (credential and user IDs, keys, certificate, template IDs) are written as hex
// strings; credentials and templates keep their list order.
nlohmann::json Ctap2Authenticator::State::to_json() const {
    // Built with json::array() so an empty list is written as [] rather than null.
    nlohmann::json creds = nlohmann::json::array();
    for (const auto& c : credentials)
        creds.push_back({{"id", hex_encode(c.id)},
                         {"rp_id", c.rp_id},
                         {"rp_name", c.rp_name},
                         {"user_id", hex_encode(c.user_id)},
                         {"user_name", c.user_name},
                         {"display_name", c.display_name},
                         {"created", c.created}});
    nlohmann::json fingers = nlohmann::json::array();
    for (const auto& t : templates) fingers.push_back({{"id", hex_encode(t.id)}, {"name", t.name}});
    // A PIN that was never set is written as null rather than left out; from_json treats null and
    // a missing key alike and leaves pin_hash empty.
    return {{"pin_hash", pin_hash ? nlohmann::json(hex_encode(*pin_hash)) : nlohmann::json(nullptr)},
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
            {"next_template_id", next_template_id}};
}

// Starts from a default State and fills only the keys present; templates and credentials are
// appended, so a file without them yields empty lists.
Ctap2Authenticator::State Ctap2Authenticator::State::from_json(const nlohmann::json& j) {
    State s;
    auto get = [&](const char* key, auto& field) {
        if (j.contains(key)) j.at(key).get_to(field);
    };
    // Like get, but for byte fields kept as hex text; a missing key keeps the default bytes.
    auto hex = [&](const char* key, Bytes& field) {
        if (j.contains(key)) field = hex_decode(j.at(key).get<std::string>());
    };
    // Only a non-null pin_hash is decoded, and it must be 16 bytes, e.g. 32 hex digits.
    if (j.contains("pin_hash") && !j.at("pin_hash").is_null()) {
        s.pin_hash = hex_decode(j.at("pin_hash").get<std::string>());
        if (s.pin_hash->size() != 16) throw std::invalid_argument("pin_hash must be 16 bytes");
    }
    get("pin_retries", s.pin_retries);
    get("pin_consecutive_failures", s.pin_consecutive_failures);
    get("force_pin_change", s.force_pin_change);
    get("sign_count", s.sign_count);
    get("next_created", s.next_created);
    // No length check here: Impl's constructor replaces any wrapping key that is not 32 bytes with
    // a fresh random one.
    hex("wrapping_key", s.wrapping_key);
    hex("attestation_key", s.attestation_key);
    hex("attestation_cert", s.attestation_cert);
    get("uv_retries", s.uv_retries);
    get("next_template_id", s.next_template_id);
    if (j.contains("templates")) {
        // Each template needs an id (at throws if it is missing) while the name is optional.
        for (const auto& t : j.at("templates")) {
            s.templates.push_back({hex_decode(t.at("id").get<std::string>()), t.value("name", "")});
        }
    }
    if (j.contains("credentials")) {
        // id, rp_id and user_id are required, so a credential lacking one throws and fails the
        // whole load; the names are optional and created falls back to 0.
        for (const auto& c : j.at("credentials")) {
            ResidentCredential rc;
            rc.id = hex_decode(c.at("id").get<std::string>());
            rc.rp_id = c.at("rp_id").get<std::string>();
            rc.user_id = hex_decode(c.at("user_id").get<std::string>());
            rc.rp_name = c.value("rp_name", "");
            rc.user_name = c.value("user_name", "");
            rc.display_name = c.value("display_name", "");
            // The uint64_t default makes value() return that type instead of int.
            rc.created = c.value("created", std::uint64_t{0});
            s.credentials.push_back(std::move(rc));
        }
    }
    return s;
}

} // namespace qz::sim
