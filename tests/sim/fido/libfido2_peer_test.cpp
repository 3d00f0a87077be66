// Outside check of the simulated authenticator: libfido2 (through its I/O hooks) and qzfido2
// (through the in-process connection) talk to the same key and must agree on what they see.
#include <gtest/gtest.h>

#include <fido.h>
#include <fido/bio.h>
#include <fido/credman.h>
#include <fido/es256.h>

#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace qz::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qzfido2::ctap2::ClientPin;
using qzfido2::ctap2::Ctap2;

// libfido2's I/O hooks: the "path" names nothing; the handle is the key's CTAPHID function.

/// The simulated key's FIDO interface with both clients attached.
struct Key {
    // One CTAPHID function shared by both clients: libfido2 reaches it through the sim I/O hooks
    // and libfido2_sim_path(fn), qzfido2 through FidoConnection.
    CtaphidFunction fn;
    // Built from the config and attached to fn in the constructor. Tests read and change its
    // stored state directly.
    Ctap2Authenticator auth;
    fido_dev_t* dev = nullptr;
    std::unique_ptr<qzfido2::hid::CtapHidDevice> qz_dev;
    std::unique_ptr<Ctap2> ctap;

    // fn is declared before auth, so it already exists when attach runs. Every APDU on the
    // function is answered with status 9000 and no data. libfido2 gets a 10 s timeout. The qzfido2
    // descriptor sets only its path; its other fields keep their defaults.
    explicit Key(Ctap2Authenticator::Config cfg) : auth(std::move(cfg)) {
        auth.attach(fn);
        fn.set_apdu_handler([](const Bytes&) { return Bytes{0x90, 0x00}; });
        fido_init(0);
        dev = fido_dev_new();
        EXPECT_EQ(fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io()), FIDO_OK);
        EXPECT_EQ(fido_dev_set_timeout(dev, 10000), FIDO_OK);
        EXPECT_EQ(fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()), FIDO_OK);
        qzfido2::hid::HidDescriptor d;
        d.path = "sim";
        qz_dev =
            std::make_unique<qzfido2::hid::CtapHidDevice>(d, std::make_unique<FidoConnection>(fn));
        ctap = std::make_unique<Ctap2>(*qz_dev);
    }
    // Only the libfido2 handle is released by hand. After this body, members are destroyed in
    // reverse order, so ctap goes before the qz_dev it refers to, and fn goes last.
    ~Key() {
        fido_dev_close(dev);
        fido_dev_free(&dev);
    }
    // Returns -1, with a recorded failure, when libfido2 cannot read the count.
    int libfido2_retries() {
        int n = -1;
        EXPECT_EQ(fido_dev_get_retry_count(dev, &n), FIDO_OK);
        return n;
    }
};

// Client data hash shared by every request: the first three bytes are 1, 2, 3 and the other 29 are
// zero.
const unsigned char CDH[32] = {1, 2, 3};

/// libfido2 registers a credential and gets a verified assertion with `pin`; returns the
/// libfido2 status of the assertion (the registration must succeed when the PIN is right).
int libfido2_register_and_assert(fido_dev_t* dev, const char* pin, const char* make_pin) {
    fido_cred_t* cred = fido_cred_new();
    const unsigned char user[] = {9, 9};
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, CDH, sizeof CDH);
    fido_cred_set_rp(cred, "example.com", "Example");
    fido_cred_set_user(cred, user, sizeof user, "user", "A User", nullptr);
    EXPECT_EQ(fido_dev_make_cred(dev, cred, make_pin), FIDO_OK);
    EXPECT_EQ(fido_cred_verify_self(cred),
              FIDO_OK);  // packed self attestation, checked by libfido2

    fido_assert_t* as = fido_assert_new();
    fido_assert_set_clientdata_hash(as, CDH, sizeof CDH);
    fido_assert_set_rp(as, "example.com");
    // Only the credential just made is allowed, so the assertion must be signed with its key,
    // which matches the public key used in the verify below.
    fido_assert_allow_cred(as, fido_cred_id_ptr(cred), fido_cred_id_len(cred));
    const int r = fido_dev_get_assert(dev, as, pin);
    if (r == FIDO_OK) {
        es256_pk_t* pk = es256_pk_new();
        EXPECT_EQ(es256_pk_from_ptr(pk, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)),
                  FIDO_OK);
        EXPECT_EQ(fido_assert_verify(as, 0, COSE_ES256, pk), FIDO_OK);
        EXPECT_TRUE(fido_assert_flags(as, 0) & 0x04);  // UV through the PIN token
        es256_pk_free(&pk);
    }
    fido_assert_free(&as);
    fido_cred_free(&cred);
    return r;
}

TEST(Libfido2Peer, GetInfoSeenAlikeByBothClients) {
    auto cfg = Ctap2Authenticator::Config{};
    // The AAGUID bytes are A0 through AF. No credentials exist yet, so both clients must report
    // all 7 resident slots as remaining.
    for (int i = 0; i < 16; ++i) cfg.aaguid[i] = std::uint8_t(0xA0 + i);
    cfg.min_pin_length = 6;
    cfg.max_resident_credentials = 7;
    cfg.extensions = {"credProtect"};
    Key key(cfg);
    fido_cbor_info_t* ci = fido_cbor_info_new();
    ASSERT_EQ(fido_dev_get_cbor_info(key.dev, ci), FIDO_OK);
    const auto& info = key.ctap->info();

    // Copies a C array of n C strings into std::string values, so they compare with qzfido2's
    // vectors.
    auto strings = [](char** p, size_t n) { return std::vector<std::string>(p, p + n); };
    EXPECT_EQ(strings(fido_cbor_info_versions_ptr(ci), fido_cbor_info_versions_len(ci)),
              info.versions);
    EXPECT_EQ(strings(fido_cbor_info_extensions_ptr(ci), fido_cbor_info_extensions_len(ci)),
              info.extensions);
    EXPECT_EQ(strings(fido_cbor_info_transports_ptr(ci), fido_cbor_info_transports_len(ci)),
              info.transports);
    EXPECT_EQ(Bytes(fido_cbor_info_aaguid_ptr(ci),
                    fido_cbor_info_aaguid_ptr(ci) + fido_cbor_info_aaguid_len(ci)),
              info.aaguid);
    std::map<std::string, bool> options;
    // The name and value arrays are rebuilt into a map, so the comparison ignores the order in
    // which options were encoded.
    for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i)
        options[fido_cbor_info_options_name_ptr(ci)[i]] = fido_cbor_info_options_value_ptr(ci)[i];
    EXPECT_EQ(options, info.options);
    EXPECT_EQ(fido_cbor_info_maxmsgsiz(ci), info.max_msg_size);
    const uint8_t* protos = fido_cbor_info_protocols_ptr(ci);
    EXPECT_EQ(std::vector<uint64_t>(protos, protos + fido_cbor_info_protocols_len(ci)),
              info.pin_uv_protocols);
    EXPECT_EQ(fido_cbor_info_maxcredcntlst(ci), info.max_creds_in_list.value());
    EXPECT_EQ(fido_cbor_info_maxcredidlen(ci), info.max_cred_id_length.value());
    EXPECT_EQ(fido_cbor_info_minpinlen(ci), info.min_pin_length);
    EXPECT_EQ(fido_cbor_info_fwversion(ci), info.firmware_version.value());
    EXPECT_EQ(std::uint64_t(fido_cbor_info_rk_remaining(ci)), info.remaining_disc_creds.value());
    EXPECT_EQ(fido_cbor_info_new_pin_required(ci), info.force_pin_change);
    // Exactly one algorithm is offered: COSE -7, ES256, of type public-key.
    ASSERT_EQ(fido_cbor_info_algorithm_count(ci), 1u);
    EXPECT_EQ(fido_cbor_info_algorithm_cose(ci, 0), -7);
    EXPECT_STREQ(fido_cbor_info_algorithm_type(ci, 0), "public-key");
    // And both match what the key was configured with.
    EXPECT_EQ(info.aaguid, cfg.aaguid);
    EXPECT_EQ(info.min_pin_length, 6u);
    EXPECT_EQ(info.remaining_disc_creds, 7u);
    fido_cbor_info_free(&ci);
}

// Parameter: the only PIN/UV protocol the key offers, 1 or 2.
class PinAcrossClients : public ::testing::TestWithParam<int> {};

TEST_P(PinAcrossClients, PinSetByQzfido2OpensATokenInLibfido2) {
    auto cfg = Ctap2Authenticator::Config{};
    cfg.pin_uv_protocols = {GetParam()};  // both clients then use this protocol
    Key key(cfg);
    std::shared_ptr<const qzfido2::ctap2::PinProtocolV1> proto;
    // Assigning a PinProtocolV2 to a pointer to const PinProtocolV1 requires V2 to derive from V1.
    // qzfido2 then uses the same protocol the key offers.
    if (GetParam() == 1)
        proto = std::make_shared<qzfido2::ctap2::PinProtocolV1>();
    else
        proto = std::make_shared<qzfido2::ctap2::PinProtocolV2>();
    ClientPin pin(*key.ctap, proto);
    pin.set_pin("4321");
    EXPECT_EQ(libfido2_register_and_assert(key.dev, "4321", "4321"), FIDO_OK);
    // After a successful PIN use the counter reads 8 in both clients. The second call registers
    // with the right PIN and then asserts with a wrong one, so it fails with FIDO_ERR_PIN_INVALID
    // and leaves 7.
    EXPECT_EQ(key.libfido2_retries(), 8);
    EXPECT_EQ(pin.get_pin_retries().retries, 8u);
    // A wrong PIN through libfido2 is counted for both.
    EXPECT_EQ(libfido2_register_and_assert(key.dev, "0000", "4321"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(key.libfido2_retries(), 7);
    EXPECT_EQ(pin.get_pin_retries().retries, 7u);
    // And the token qzfido2 gets is 32 bytes in both protocols.
    EXPECT_EQ(pin.get_pin_token("4321").size(), 32u);
    // The correct PIN behind qzfido2's token sets the counter back from 7 to 8, as libfido2 sees
    // it.
    EXPECT_EQ(key.libfido2_retries(), 8);
}

TEST_P(PinAcrossClients, PinSetByLibfido2IsChangedByQzfido2) {
    auto cfg = Ctap2Authenticator::Config{};
    cfg.pin_uv_protocols = {GetParam()};
    Key key(cfg);
    ASSERT_EQ(fido_dev_set_pin(key.dev, "1111", nullptr), FIDO_OK);
    // No protocol is given here, so qzfido2 has to settle on the single one the key offers, which
    // the next line checks.
    ClientPin pin(*key.ctap);
    EXPECT_EQ(pin.protocol().version(), GetParam());
    pin.change_pin("1111", "2222");
    // Registration uses the new PIN 2222 and succeeds; the assertion with the old 1111 is refused.
    // The second call resets the retries to 8, so the rejected change_pin below, failing with CTAP
    // error 0x31 (PIN invalid), leaves 7.
    EXPECT_EQ(libfido2_register_and_assert(key.dev, "1111", "2222"), FIDO_ERR_PIN_INVALID);
    EXPECT_EQ(libfido2_register_and_assert(key.dev, "2222", "2222"), FIDO_OK);
    try {
        pin.change_pin("1111", "3333");
        ADD_FAILURE() << "the old PIN was accepted";
    } catch (const qzfido2::CtapError& e) { EXPECT_EQ(e.value(), 0x31); }
    EXPECT_EQ(key.libfido2_retries(), 7);
    EXPECT_EQ(pin.get_pin_retries().retries, 7u);
}

// Each parameterized test runs twice, once with protocol 1 and once with protocol 2.
INSTANTIATE_TEST_SUITE_P(Protocol, PinAcrossClients, ::testing::Values(1, 2));

// ------------------------------------------------------------------ management through libfido2

/// libfido2 makes a resident credential; its ID and public key.
std::pair<Bytes, Bytes> libfido2_make_rk(fido_dev_t* dev, const char* rp, Bytes user,
                                         const char* name, const char* pin) {
    fido_cred_t* cred = fido_cred_new();
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, CDH, sizeof CDH);
    fido_cred_set_rp(cred, rp, nullptr);
    fido_cred_set_user(cred, user.data(), user.size(), name, nullptr, nullptr);
    // Resident credential with a user name only: the display name and icon are null.
    fido_cred_set_rk(cred, FIDO_OPT_TRUE);
    EXPECT_EQ(fido_dev_make_cred(dev, cred, pin), FIDO_OK);
    std::pair<Bytes, Bytes> out{
        Bytes(fido_cred_id_ptr(cred), fido_cred_id_ptr(cred) + fido_cred_id_len(cred)),
        Bytes(fido_cred_pubkey_ptr(cred), fido_cred_pubkey_ptr(cred) + fido_cred_pubkey_len(cred))};
    fido_cred_free(&cred);
    return out;
}

/// What libfido2's credman calls list: RP ID -> (credential ID, user name, public key x|y).
using Listing = std::map<std::string, std::vector<std::tuple<Bytes, std::string, Bytes>>>;

// Lists the RPs, then each RP's resident credentials in libfido2's order. A missing user name
// becomes an empty string, so it compares equal to an empty stored name.
Listing libfido2_listing(fido_dev_t* dev, const char* pin) {
    Listing out;
    fido_credman_rp_t* rp = fido_credman_rp_new();
    EXPECT_EQ(fido_credman_get_dev_rp(dev, rp, pin), FIDO_OK);
    for (size_t i = 0; i < fido_credman_rp_count(rp); ++i) {
        const std::string id = fido_credman_rp_id(rp, i);
        fido_credman_rk_t* rk = fido_credman_rk_new();
        EXPECT_EQ(fido_credman_get_dev_rk(dev, id.c_str(), rk, pin), FIDO_OK);
        auto& list = out[id];
        for (size_t j = 0; j < fido_credman_rk_count(rk); ++j) {
            const fido_cred_t* c = fido_credman_rk(rk, j);
            const char* name = fido_cred_user_name(c);
            list.emplace_back(
                Bytes(fido_cred_id_ptr(c), fido_cred_id_ptr(c) + fido_cred_id_len(c)),
                name ? name : "",
                Bytes(fido_cred_pubkey_ptr(c), fido_cred_pubkey_ptr(c) + fido_cred_pubkey_len(c)));
        }
        fido_credman_rk_free(&rk);
    }
    fido_credman_rp_free(&rp);
    return out;
}

/// The same from the authenticator's own store (public keys as libfido2 reported them at creation).
Listing stored_listing(const Ctap2Authenticator& auth, const std::map<Bytes, Bytes>& keys) {
    Listing out;
    // A copy of the stored credentials, sorted by creation time; the comparison expects the key to
    // list credentials in that order. keys.at throws if a stored credential has no public key
    // recorded from libfido2.
    auto creds = auth.state().credentials;
    std::sort(creds.begin(), creds.end(), [](auto& a, auto& b) { return a.created < b.created; });
    for (const auto& c : creds) out[c.rp_id].emplace_back(c.id, c.user_name, keys.at(c.id));
    return out;
}

class ManagementAcrossClients : public ::testing::TestWithParam<int> {};

TEST_P(ManagementAcrossClients, Libfido2ListsUpdatesAndDeletesResidentCredentials) {
    auto cfg = Ctap2Authenticator::Config{};
    cfg.pin_uv_protocols = {GetParam()};
    cfg.versions = {"FIDO_2_0", "FIDO_2_1_PRE",
                    "FIDO_2_1"};  // libfido2 1.12 sends the prototype codes
    Key key(cfg);
    ASSERT_EQ(fido_dev_set_pin(key.dev, "1234", nullptr), FIDO_OK);
    std::map<Bytes, Bytes> keys;
    // Three resident credentials on two RPs; a.com gets two of them, so the listing must group
    // both under one RP ID.
    for (auto [rp, user, name] : {std::tuple{"a.com", 1, "alice"}, std::tuple{"b.com", 2, "bob"},
                                  std::tuple{"a.com", 3, "carol"}}) {
        auto [id, pk] = libfido2_make_rk(key.dev, rp, Bytes{std::uint8_t(user)}, name, "1234");
        keys[id] = pk;
    }
    fido_credman_metadata_t* meta = fido_credman_metadata_new();
    ASSERT_EQ(fido_credman_get_dev_metadata(key.dev, meta, "1234"), FIDO_OK);
    EXPECT_EQ(fido_credman_rk_existing(meta), 3u);
    // The remaining count must be the configured maximum minus the three made.
    EXPECT_EQ(fido_credman_rk_remaining(meta), cfg.max_resident_credentials - 3);
    fido_credman_metadata_free(&meta);
    EXPECT_EQ(libfido2_listing(key.dev, "1234"), stored_listing(key.auth, keys));

    // A user update and a deletion by libfido2 reach the store.
    const auto target = key.auth.state().credentials.front();
    fido_cred_t* upd = fido_cred_new();
    fido_cred_set_type(upd, COSE_ES256);
    // The credential is chosen by its ID and keeps its user ID. Only the user name and display
    // name are expected to change in the store.
    fido_cred_set_id(upd, target.id.data(), target.id.size());
    fido_cred_set_user(upd, target.user_id.data(), target.user_id.size(), "renamed", "Display",
                       nullptr);
    ASSERT_EQ(fido_credman_set_dev_rk(key.dev, upd, "1234"), FIDO_OK);
    fido_cred_free(&upd);
    EXPECT_EQ(key.auth.state().credentials.front().user_name, "renamed");
    EXPECT_EQ(key.auth.state().credentials.front().display_name, "Display");
    ASSERT_EQ(fido_credman_del_dev_rk(key.dev, target.id.data(), target.id.size(), "1234"),
              FIDO_OK);
    // Three credentials minus the deleted one leaves 2. The listings must still agree, with the
    // deleted ID gone from both.
    EXPECT_EQ(key.auth.state().credentials.size(), 2u);
    EXPECT_EQ(libfido2_listing(key.dev, "1234"), stored_listing(key.auth, keys));
}

TEST_P(ManagementAcrossClients, Libfido2EnrollsNamesAndRemovesFingerprints) {
    auto cfg = Ctap2Authenticator::Config{};
    cfg.pin_uv_protocols = {GetParam()};
    cfg.versions = {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
    cfg.fingerprint_sensor = true;
    cfg.samples_required = 3;
    // With auto_finger off, samples come only from the queue filled by present_finger, so the
    // outcome of each step is fixed in advance.
    cfg.auto_finger = false;
    Key key(cfg);
    ASSERT_EQ(fido_dev_set_pin(key.dev, "1234", nullptr), FIDO_OK);
    fido_bio_info_t* info = fido_bio_info_new();
    ASSERT_EQ(fido_bio_dev_get_info(key.dev, info), FIDO_OK);
    EXPECT_EQ(fido_bio_info_type(info), 1);
    // Type 1 and a maximum of 3 samples, matching samples_required.
    EXPECT_EQ(fido_bio_info_max_samples(info), 3);
    fido_bio_info_free(&info);

    // Four samples queued. enroll_begin uses the first good one, leaving 2. Then too_high gives
    // status 0x01 without reducing the count, and the last two good samples give 0x00 each, so the
    // loop runs three times.
    for (const char* s : {"good", "too_high", "good", "good"})
        key.auth.present_finger(*Ctap2Authenticator::FingerSample::parse(s));
    fido_bio_template_t* t = fido_bio_template_new();
    fido_bio_enroll_t* e = fido_bio_enroll_new();
    ASSERT_EQ(fido_bio_dev_enroll_begin(key.dev, t, e, 1000, "1234"), FIDO_OK);
    EXPECT_EQ(fido_bio_enroll_remaining_samples(e), 2);
    std::vector<int> statuses;
    while (fido_bio_enroll_remaining_samples(e) > 0) {
        ASSERT_EQ(fido_bio_dev_enroll_continue(key.dev, t, e, 1000), FIDO_OK);
        statuses.push_back(fido_bio_enroll_last_status(e));
    }
    EXPECT_EQ(statuses, (std::vector<int>{0x01, 0x00, 0x00}));
    // The template ID libfido2 got from enrollment must be the ID of the single template in the
    // store.
    const Bytes id(fido_bio_template_id_ptr(t),
                   fido_bio_template_id_ptr(t) + fido_bio_template_id_len(t));
    ASSERT_EQ(key.auth.state().templates.size(), 1u);
    EXPECT_EQ(key.auth.state().templates[0].id, id);

    ASSERT_EQ(fido_bio_template_set_name(t, "left thumb"), FIDO_OK);
    ASSERT_EQ(fido_bio_dev_set_template_name(key.dev, t, "1234"), FIDO_OK);
    fido_bio_template_array_t* list = fido_bio_template_array_new();
    ASSERT_EQ(fido_bio_dev_get_template_array(key.dev, list, "1234"), FIDO_OK);
    ASSERT_EQ(fido_bio_template_array_count(list), 1u);
    EXPECT_STREQ(fido_bio_template_name(fido_bio_template(list, 0)), "left thumb");
    EXPECT_EQ(key.auth.state().templates[0].name, "left thumb");
    fido_bio_template_array_free(&list);
    // Removal by the template's ID must leave the store with no templates.
    ASSERT_EQ(fido_bio_dev_enroll_remove(key.dev, t, "1234"), FIDO_OK);
    EXPECT_TRUE(key.auth.state().templates.empty());
    fido_bio_enroll_free(&e);
    fido_bio_template_free(&t);
}

INSTANTIATE_TEST_SUITE_P(Protocol, ManagementAcrossClients, ::testing::Values(1, 2));

}  // namespace
}  // namespace qz::sim
