// The CTAP2 command layer against a scripted device: request bytes on the wire, status
// handling, the canonical-form check, command selection, and Info parsing.
#include <gtest/gtest.h>

#include <deque>

#include "fake_device.hpp"
#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/hid.hpp"

namespace qzfido2::test {
namespace {

using cbor::Value;
using ctap2::Ctap2;
using ctap2::Info;

// A getInfo answer carrying every field of CTAP 2.1 §6.4, written out by hand.
const std::string FULL_INFO =
    "b4"
    "01 82 68 4649444f5f325f30 68 4649444f5f325f31"                    // versions
    "02 82 6b 63726564 50726f74656374 6b 686d61632d736563726574"       // credProtect, hmac-secret
    "03 50 11111111111111111111111111111111"                           // aaguid
    "04 a5 62 726b f5 62 7570 f5 64 706c6174 f4"                       // rk, up, plat
    "   69 636c69656e7450696e f5 6e 70696e5576417574685 46f6b656e f5"  // clientPin, pinUvAuthToken
    "05 19 04b0"                                                       // maxMsgSize 1200
    "06 82 02 01"                                                      // pinUvAuthProtocols
    "07 08 08 18 80"                                             // maxCredsInList, maxCredIdLength
    "09 81 63 757362"                                            // transports ["usb"]
    "0a 81 a2 63 616c67 26 64 74797065 6a 7075626c69632d6b6579"  // algorithms
    "0b 19 0400 0c f4 0d 06 0e 1a 00050403 0f 18 20 10 02 11 05 12 02"
    "13 a1 6b 464950532d434d56502d32 02"  // certifications
    "14 18 19";                           // remainingDiscoverableCredentials

// The map head b4 announces twenty entries, one for each key from 0x01 to 0x14, and each typed
// field is checked against the value written beside its key in FULL_INFO.
TEST(Info, AllFieldsAreRead) {
    Info info = Info::parse(hx(FULL_INFO));
    EXPECT_EQ(info.versions, (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1"}));
    EXPECT_EQ(info.extensions, (std::vector<std::string>{"credProtect", "hmac-secret"}));
    // The head 50 opens a 16-byte string, so the AAGUID is sixteen bytes of 0x11.
    EXPECT_EQ(info.aaguid, Bytes(16, 0x11));
    // All five options are read as given, so a false value such as plat is kept rather than
    // dropped.
    EXPECT_EQ(info.options, (std::map<std::string, bool>{{"rk", true},
                                                         {"up", true},
                                                         {"plat", false},
                                                         {"clientPin", true},
                                                         {"pinUvAuthToken", true}}));
    // 19 04b0 is a two-byte unsigned integer, and 0x04b0 is 1200.
    EXPECT_EQ(info.max_msg_size, 1200u);
    // The protocols keep the order the device sent, [2, 1], and are not sorted.
    EXPECT_EQ(info.pin_uv_protocols, (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(info.max_creds_in_list, 8u);
    // 18 80 is a one-byte unsigned integer, and 0x80 is 128.
    EXPECT_EQ(info.max_cred_id_length, 128u);
    EXPECT_EQ(info.transports, std::vector<std::string>{"usb"});
    ASSERT_TRUE(info.algorithms);
    // Algorithms stay as CBOR maps, and the CBOR negative integer 26 stands for -1-6 = -7.
    EXPECT_EQ(info.algorithms->at(0).at("alg").as_int(), -7);
    EXPECT_EQ(info.max_large_blob, 1024u);
    EXPECT_FALSE(info.force_pin_change);
    EXPECT_EQ(info.min_pin_length, 6u);
    // 1a 00050403 is a four-byte unsigned integer, read whole into firmware_version.
    EXPECT_EQ(info.firmware_version, 0x050403u);
    EXPECT_EQ(info.max_cred_blob_length, 32u);
    EXPECT_EQ(info.max_rpids_for_min_pin, 2u);
    EXPECT_EQ(info.uv_modality, 2u);
    ASSERT_EQ(info.certifications.size(), 1u);
    // Each certification is a pair whose first member keeps the map key as a CBOR Value.
    EXPECT_EQ(info.certifications[0].first.as_text(), "FIPS-CMVP-2");
    EXPECT_EQ(info.remaining_disc_creds, 25u);
    EXPECT_EQ(info.data.as_map().size(), 20u);  // key 0x11 is kept in data only
    // raw holds the exact bytes received, so a later comparison does not depend on a re-encoding.
    EXPECT_EQ(info.raw, hx(FULL_INFO));
}

// Only the required keys 0x01 and 0x03 are present (head a2), so every other field shows its
// default.
TEST(Info, DefaultsOfAbsentFields) {
    Info info =
        Info::parse(hx("a2 01 81 68 4649444f5f325f30 03 50 00000000000000000000000000000000"));
    // Absent fields take fixed defaults: 1024 for maxMsgSize and 4 for the minimum PIN length.
    EXPECT_EQ(info.max_msg_size, 1024u);
    EXPECT_EQ(info.min_pin_length, 4u);
    EXPECT_EQ(info.max_rpids_for_min_pin, 0u);
    EXPECT_FALSE(info.force_pin_change);
    EXPECT_TRUE(info.extensions.empty());
    EXPECT_TRUE(info.options.empty());
    EXPECT_TRUE(info.pin_uv_protocols.empty());
    // max_creds_in_list and algorithms test false when absent rather than holding zero or an empty
    // list.
    EXPECT_FALSE(info.max_creds_in_list);
    EXPECT_FALSE(info.algorithms);
    EXPECT_TRUE(info.certifications.empty());
}

// Key 32 (18 20) is not a known Info key, but it survives in data and appears in to_string.
TEST(Info, TextFormNamesListedKeysAndKeepsUnlistedOnes) {
    Info info = Info::parse(hx("a4 01 81 68 4649444f5f325f30 03 50 000102030405060708090a0b0c0d0e0f"
                               "04 a1 62 7570 f4 18 20 64 69742773"));
    EXPECT_TRUE(info.data.contains(Value(32)));
    // Known keys print as <NAME: 0xNN>; byte strings print in bytes form, where 0x09, 0x0a and
    // 0x0d become \t, \n and \r; text that contains an apostrophe takes double quotes; unknown
    // keys print as plain integers.
    EXPECT_EQ(info.to_string(),
              "{<VERSIONS: 0x01>: ['FIDO_2_0'], "
              "<AAGUID: 0x03>: "
              "b'\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f', "
              "<OPTIONS: 0x04>: {'up': False}, 32: \"it's\"}");
}

TEST(Info, CreateBuildsKeysOneToTen) {
    // The fifth argument becomes max_msg_size and the sixth becomes pin_uv_protocols, as the
    // checks below show.
    Info info = Info::create({"FIDO_2_0"}, {}, Bytes(16, 0), {{"rk", true}}, 2048, {1});
    EXPECT_EQ(info.max_msg_size, 2048u);
    EXPECT_EQ(info.pin_uv_protocols, std::vector<uint64_t>{1});
    // raw is a complete encoding, because parsing it again gives the same options.
    EXPECT_EQ(Info::parse(info.raw).options, info.options);
    EXPECT_FALSE(info.data.contains(Value(7)));  // absent parameters are left out
}

// A hostile or broken authenticator: every malformed answer is an error, never a crash.
TEST(Info, MalformedAnswersFail) {
    // V and A are the two required entries; each case adds its own map head and any extra entries
    // in front of or after them.
    const std::string V = "01 81 68 4649444f5f325f30";
    const std::string A = "03 50 00000000000000000000000000000000";
    struct Case {
        const char* name;
        std::string hex;
        const char* message;
    } cases[] = {
        {"not a map", "82 01 02", "Info must be a CBOR map"},
        {"versions missing", "a1" + A, "Info is missing required key 0x01 (versions)"},
        {"aaguid missing", "a1" + V, "Info is missing required key 0x03 (aaguid)"},
        {"versions not a list", "a2 01 01" + A, "Info VERSIONS must be an array"},
        {"version not text", "a2 01 81 01" + A, "Info VERSIONS item must be a text string"},
        {"aaguid too short", "a2" + V + "03 4f 000000000000000000000000000000",
         "Info AAGUID must be 16 bytes"},
        {"option value not bool", "a3" + V + A + "04 a1 62 726b 01",
         "Info option value must be a boolean"},
        {"option name not text", "a3" + V + A + "04 a1 01 f5",
         "Info option name must be a text string"},
        {"negative max msg size", "a3" + V + A + "05 20",
         "Info MAX_MSG_SIZE must be an unsigned integer"},
        {"protocol not integer", "a3" + V + A + "06 81 61 31",
         "Info PIN_UV_PROTOCOLS item must be an unsigned integer"},
        {"certifications not map", "a3" + V + A + "13 80", "Info CERTIFICATIONS must be a map"},
        {"force pin change not bool", "a3" + V + A + "0c 00",
         "Info FORCE_PIN_CHANGE must be a boolean"},
    };
    // Each case must fail with exactly its message, and SCOPED_TRACE names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { Info::parse(hx(c.hex)); }, c.message);
    }
    // Truncated and indefinite-length input fails in the decoder.
    EXPECT_THROW(Info::parse(hx("a2" + V + "03 50 0000")), std::runtime_error);
    // bf opens an indefinite-length map, closed by ff; it is rejected even though its entries are
    // otherwise valid.
    EXPECT_THROW(Info::parse(hx("bf" + V + A + "ff")), std::runtime_error);
}

// ---- the command layer on the wire ----------------------------------------------------

/// A device whose first CBOR answer is a getInfo with the given options map (hex).
FakeDevice device_with_options(const std::string& options_hex = "a0") {
    FakeDevice dev;
    // Key 04 followed by the options map is one extra entry, so info_answer raises the map head
    // from a2 to a3.
    dev.answers.push_back(info_answer("04" + options_hex, 1));
    return dev;
}

TEST(Ctap2, ConstructionSelectsFidoThenSendsGetInfo) {
    FakeDevice dev = device_with_options("a1 69 636c69656e7450696e f5");
    Ctap2 ctap(dev);
    // Construction alone sends two requests: the selection (cmd 0x03, which FakeDevice answers
    // with 9000) and then getInfo (cmd 0x10, command byte 04 with no parameters).
    ASSERT_EQ(dev.requests.size(), 2u);
    EXPECT_EQ(dev.requests[0].cmd, 0x03);
    EXPECT_EQ(dev.requests[0].data, hx("00a4040008a0000006472f0001"));
    EXPECT_EQ(dev.requests[1].cmd, 0x10);
    EXPECT_EQ(dev.requests[1].data, hx("04"));
    EXPECT_TRUE(ctap.info().option("clientPin"));

    // The second getInfo answer has no options; get_info returns it, while info() still holds the
    // answer read at construction.
    dev.answers.push_back(info_answer());
    Info again = ctap.get_info();
    EXPECT_TRUE(again.options.empty());
    EXPECT_TRUE(ctap.info().option("clientPin"));  // the cached Info is kept
}

TEST(Ctap2, StrictCheckRejectsNonCanonicalAnswers) {
    // Canonical order puts the shorter encoded key first, so rk must come before plat.
    const std::string unsorted = "a2 64 706c6174 f4 62 726b f5";  // "plat" before "rk"
    FakeDevice strict = device_with_options(unsorted);
    // substr(2) drops the two hex digits of the 00 status, leaving the CBOR body that the error
    // message prints.
    std::string got = to_hex(info_answer("04" + unsorted, 1)).substr(2);
    std::string canonical = to_hex(info_answer("04 a2 62 726b f5 64 706c6174 f4", 1)).substr(2);
    // The default constructor checks the form; the message shows the received body and then its
    // canonical re-encoding.
    expect_error([&] { Ctap2 ctap(strict); }, "Non-canonical CBOR from Authenticator.\nGot: " +
                                                  got + "\nExpected: " + canonical);
    FakeDevice lenient = device_with_options(unsorted);
    // Passing false turns the check off, so the unsorted map is accepted and its options can be
    // read.
    Ctap2 ctap(lenient, false);
    EXPECT_TRUE(ctap.info().option("rk"));
}

TEST(Ctap2, StatusHandling) {
    FakeDevice dev = device_with_options();
    Ctap2 ctap(dev);

    // A bare 00 status is success for reset, which sends command byte 07 with no parameters.
    dev.answers.push_back(hx("00"));
    ctap.reset();
    EXPECT_EQ(dev.cbor_requests().back(), hx("07"));

    // Status 0x31 raises CtapError carrying PIN_INVALID, not a generic exception.
    dev.answers.push_back(hx("31"));
    try {
        ctap.reset();
        ADD_FAILURE() << "no error";
    } catch (const CtapError& e) { EXPECT_EQ(e.code(), CtapError::ERR::PIN_INVALID); }

    // An empty answer has no status byte at all, so it fails as a runtime_error.
    dev.answers.push_back(Bytes{});
    EXPECT_THROW(ctap.reset(), std::runtime_error);

    dev.answers.push_back(hx("00"));  // status alone where data is required
    EXPECT_THROW(ctap.get_next_assertion(), std::runtime_error);
}

TEST(Ctap2, RequestEncoding) {
    // The credMgmt option lets credential_mgmt use command 0x0A in the cases below.
    FakeDevice dev = device_with_options("a1 68 63726564 4d676d74 f5");  // credMgmt
    Ctap2 ctap(dev);
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string request;
    } cases[] = {
        {"client_pin(1, 2)", [&] { ctap.client_pin(1, 2); }, "06 a2 01 01 02 02"},
        {"client_pin with permissions skips keys 7 and 8",
         [&] { ctap.client_pin(2, 9, {}, {}, {}, Bytes{1}, 8, "x"); },
         "06 a5 01 02 02 09 06 41 01 09 08 0a 61 78"},
        {"selection", [&] { ctap.selection(); }, "0b"},
        {"large_blobs get", [&] { ctap.large_blobs(0, 5); }, "0c a2 01 05 03 00"},
        {"config", [&] { ctap.config(1); }, "0d a1 01 01"},
        {"credential_mgmt", [&] { ctap.credential_mgmt(1, {}, 1, Bytes{}); },
         "0a a3 01 01 03 01 04 40"},
        {"args keeps false and zero", [&] { ctap.config(0, false); }, "0d a2 01 00 02 f4"},
    };
    // Each case queues one bare success status and checks only the last CBOR request, because no
    // answer body is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev.answers.push_back(hx("00"));
        c.send();
        EXPECT_EQ(dev.cbor_requests().back(), hx(c.request));
    }
}

TEST(Ctap2, ManagementCommandFollowsOptionKeys) {
    struct Case {
        const char* options;
        int credman_cmd;  // 0: unsupported
        int bio_cmd;
    } cases[] = {
        {"a1 68 63726564 4d676d74 f4", 0x0A, 0},                           // {"credMgmt": false}
        {"a1 75 63726564656e7469616c4d676d7450726576696577 f5", 0x41, 0},  // credentialMgmtPreview
        {"a1 69 62696f456e726f6c6c f4", 0, 0x09},                          // {"bioEnroll": false}
        {"a1 78 1b 7573657256657269666963 6174696f6e4d676d7450726576696577 f5", 0, 0x40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Each case uses a fresh device, so the options seen come only from that case's getInfo.
        FakeDevice dev = device_with_options(c.options);
        Ctap2 ctap(dev);
        // The handler answers every later request with bare success, so both commands can run when
        // they are supported.
        dev.handler = [](const Bytes&) { return hx("00"); };
        if (c.credman_cmd) {
            ctap.credential_mgmt(1);
            // Only the command byte is compared; the rest of the request is covered by
            // RequestEncoding.
            EXPECT_EQ(dev.cbor_requests().back()[0], c.credman_cmd);
        } else {
            // With no matching option, the call fails with this message instead of a device
            // status.
            expect_error([&] { ctap.credential_mgmt(1); },
                         "Credential Management not supported by this Authenticator");
        }
        if (c.bio_cmd) {
            ctap.bio_enrollment(1, 2);
            // bio_enrollment(1, 2) encodes the map {1: 1, 2: 2} after the selected command byte.
            EXPECT_EQ(dev.cbor_requests().back(),
                      Bytes({static_cast<uint8_t>(c.bio_cmd), 0xa2, 0x01, 0x01, 0x02, 0x02}));
        } else {
            expect_error([&] { ctap.bio_enrollment(1, 2); },
                         "Authenticator does not support Bio Enroll");
        }
    }
}

// RP_HASH is the 32-byte value that opens every authData in the answers below.
const std::string RP_HASH = "a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce1947";

TEST(Ctap2, MakeCredentialAndAssertions) {
    FakeDevice dev = device_with_options();
    Ctap2 ctap(dev);
    // {1: "none", 2: authData (UP, counter 7), 3: {}}
    dev.answers.push_back(hx("00 a3 01 64 6e6f6e65 02 5825" + RP_HASH + "01 00000007 03 a0"));
    cbor::Value rp(cbor::Map{{"id", "example.com"}});
    cbor::Value user(cbor::Map{{"id", Bytes{1}}});
    cbor::Value params(cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}});
    // The two empty arguments are left out of the request, so its map has five entries (a5) and
    // the options sit under key 7.
    auto att =
        ctap.make_credential(Bytes(32, 0), rp, user, params, {}, {}, cbor::Map{{"rk", true}});
    EXPECT_EQ(dev.cbor_requests().back(),
              hx("01 a5 01 5820 0000000000000000000000000000000000000000000000000000000000000000"
                 "02 a1 62 6964 6b 6578616d706c652e636f6d 03 a1 62 6964 41 01"
                 "04 81 a2 63 616c67 26 64 74797065 6a 7075626c69632d6b6579 07 a1 62 726b f5"));
    EXPECT_EQ(att.fmt, "none");
    // The counter is read big-endian from the last four authData bytes, 00000007, giving 7.
    EXPECT_EQ(att.auth_data.counter, 7u);

    // Three credentials: the first answer announces them, two getNextAssertion follow.
    const std::string assertion = "02 5825" + RP_HASH + "01 00000008 03 42 3044";
    // Only the first answer carries key 5 = 3 (hence head a3); the two following answers have head
    // a2.
    dev.answers.push_back(hx("00 a3" + assertion + "05 03"));
    dev.answers.push_back(hx("00 a2" + assertion));
    dev.answers.push_back(hx("00 a2" + assertion));
    // get_assertions sends one getAssertion, then a getNextAssertion (command 08 with no
    // parameters) for each further credential announced, so three answers give three assertions.
    auto all = ctap.get_assertions("example.com", Bytes(32, 0));
    ASSERT_EQ(all.size(), 3u);
    // number_of_credentials comes from the first answer only, since the later answers lack key 5.
    EXPECT_EQ(all[0].number_of_credentials, 3u);
    auto sent = dev.cbor_requests();
    EXPECT_EQ(sent[sent.size() - 3][0], 0x02);
    EXPECT_EQ(sent[sent.size() - 2], hx("08"));
    EXPECT_EQ(sent[sent.size() - 1], hx("08"));
}

// A connection that answers CTAPHID INIT with a chosen capabilities byte.
class InitOnlyConnection : public hid::CtapHidConnection {
public:
    explicit InitOnlyConnection(uint8_t caps) : caps_(caps) {}
    // Replies queued by write_packet come back in order; an empty queue gives nullopt, as a
    // timeout would.
    std::optional<Bytes> read_packet(std::chrono::milliseconds) override {
        if (pending_.empty()) return std::nullopt;
        Bytes p = std::move(pending_.front());
        pending_.pop_front();
        return p;
    }
    void write_packet(std::span<const uint8_t> packet) override {
        ++writes;
        // Byte 4 follows the four-byte channel id and is the CTAPHID command; only INIT (0x86) is
        // answered, and any other packet is counted and dropped.
        if (packet[4] != 0x86) return;
        // The reply goes out on the broadcast channel with a 17-byte payload length (0x0011): 8
        // echoed nonce bytes, 4 channel bytes, 1 protocol byte, 3 version bytes and 1 capability
        // byte.
        Bytes answer = hx("ffffffff 86 0011");
        // The init header is 4 channel bytes, 1 command byte and 2 length bytes, so the nonce lies
        // at offsets 7 to 14.
        answer.insert(answer.end(), packet.begin() + 7, packet.begin() + 15);  // nonce
        Bytes tail = hx("01020304 02 050403");
        answer.insert(answer.end(), tail.begin(), tail.end());
        answer.push_back(caps_);
        // The reply is padded with zeros to the 64-byte packet size.
        answer.resize(64, 0);
        pending_.push_back(answer);
    }
    void close() override {}
    // writes counts every packet written, INIT or not, so the test can show that nothing followed
    // INIT.
    int writes = 0;

private:
    uint8_t caps_;
    std::deque<Bytes> pending_;
};

TEST(Ctap2, DeviceWithoutCborCapabilityIsRefused) {
    // Only bit 0 is set, so the CBOR capability bit is clear.
    auto conn = std::make_unique<InitOnlyConnection>(0x01);  // WINK only
    InitOnlyConnection* raw = conn.get();
    hid::CtapHidDevice dev(descriptor("/dev/null"), std::move(conn),
                           std::chrono::milliseconds(100));
    expect_error([&] { Ctap2 ctap(dev); }, "Device does not support CTAP2.");
    EXPECT_EQ(raw->writes, 1);  // INIT only: nothing was sent to a device without CTAP2
}

}  // namespace
}  // namespace qzfido2::test
