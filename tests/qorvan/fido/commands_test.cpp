// The `fido` commands as command lines against a scripted CTAP2 authenticator behind the
// simulated CTAPHID function: token permissions and the legacy fallback, one token for
// listing and deleting, names that are missing, descriptor matching, the device filter,
// the kept bio-enrollment token, the trace, and hostile answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/front/output.hpp"
#include "qzfido2/hid.hpp"
#include "scripted_authenticator.hpp"
#include "utils/transport/qz_fido.hpp"
#include "utils/platform/qz_logger.hpp"

using namespace fido_test;

namespace {

/// The command tree, built once.
qorvan::cli::Group& root() {
    // Built on the first call only. The key resolver is installed before the tree is built, and
    // every test after that shares the same tree.
    static auto root = [] {
        qorvan::install_key_resolver();
        return qorvan::build_cli();
    }();
    return *root;
}

/// Runs one command line as the loop does and returns what the loop would write.
std::string run(const std::string& line) {
    // Goes through the same run_line and output filter as the interactive loop, so each expected
    // string is exactly what a user would see, trailing newline included.
    return std::string(qorvan::filter_command_output(qorvan::run_line(root(), line)));
}

/// The in-process backend, remembering which devices were opened.
class CountingBackend : public qz::sim::FidoBackend {
public:
    // Records the path before delegating, so a test can check which devices the commands opened
    // and how many times.
    std::unique_ptr<qzfido2::hid::CtapHidConnection>
    open_connection(const qzfido2::hid::HidDescriptor& d) override {
        opened.push_back(d.path);
        return qz::sim::FidoBackend::open_connection(d);
    }
    std::vector<std::string> opened;  ///< paths, in order
};

qzfido2::hid::HidDescriptor descriptor(const std::string& path, std::uint16_t vid,
                                       std::uint16_t pid) {
    qzfido2::hid::HidDescriptor d;
    d.path = path;
    d.vid = vid;
    d.pid = pid;
    // The serial number comes from the path, so each added descriptor gets its own.
    d.serial_number = "S-" + path;
    return d;
}

std::string hex(const Bytes& b) { return qzfido2::to_hex(b); }

// Upper-cases byte by byte. The trace test uses it to look for each secret in both hex cases.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class FidoCommands : public ::testing::Test {
protected:
    // The handlers are set on the function before it is added to the backend, so the very first
    // request already reaches the scripted authenticator.
    void SetUp() override {
        fn.set_cbor_handler(
            [this](const Bytes& r, qz::sim::HandlerContext& ctx) { return handle(r, ctx); });
        // Every APDU is logged in hex and answered with 03 9000. The leading 03 is what
        // get_application later reports as APPSTATE.
        fn.set_apdu_handler([this](const Bytes& a) {
            apdus.push_back(hex(a));
            return Bytes{0x03, 0x90, 0x00};
        });
        // Only this device carries qorvan::QZ_VID. OnlyTheMakersDevicesAreOpened adds a foreign
        // one beside it.
        backend->add(descriptor("test:key", qorvan::QZ_VID, 0x0B04), fn);
        qzfido2::hid::set_backend(backend);
        // Kept bio-enrollment tokens live outside the fixture. They are cleared here and in
        // TearDown so that no test sees another's token.
        qorvan::bio_tokens::forget_all();
        // A short limit per call lets the keep-alive case in HostileAnswersGiveRecords give up
        // instead of waiting for ever.
        qorvan::fido2_settings().call_limit = std::chrono::milliseconds(600);
    }
    void TearDown() override {
        // Setting stop first releases a handler still spinning in the keep-alive loop, so
        // fn.shutdown() can finish.
        stop = true;
        fn.shutdown();
        qzfido2::hid::set_backend(nullptr);
        qorvan::bio_tokens::forget_all();
        // Restores the default settings, dropping the call limit and any touch_prompt a test
        // installed.
        qorvan::fido2_settings() = {};
    }
    /// The authenticator, unless a test replaces an answer.
    virtual Bytes handle(const Bytes& r, qz::sim::HandlerContext& ctx) {
        // A test's override is asked first. Returning nullopt falls through to the scripted
        // authenticator, so an override can replace just one kind of request.
        if (override_answer) {
            if (auto a = override_answer(r, ctx)) return *a;
        }
        return auth.handle(r);
    }

    ScriptedAuthenticator auth;
    qz::sim::CtaphidFunction fn;
    std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
    std::vector<std::string> apdus;
    // Gets the raw request, command byte first, and the handler context, through which it can set
    // a keep-alive status while it holds the answer.
    std::function<std::optional<Bytes>(const Bytes&, qz::sim::HandlerContext&)> override_answer;
    // Atomic because a held handler polls it while the test thread sets it.
    std::atomic<bool> stop{false};
};

// The PIN option shared by the credential-management commands below.
const char* PIN = "-p 31323334";

TEST_F(FidoCommands, CredentialListingWithACmTokenAndMissingNames) {
    // The second credential has no user name. The expected record shows it as USER_NAME '', and
    // the first one's name comes back as user1.
    auth.creds = {{"a.example", "b'user1'", Bytes{0x0A}, {}},
                  {"a.example", std::nullopt, Bytes{0x0B}, {}},
                  {"b.example", "bo", Bytes{0xC0, 0xDE}, {}}};
    EXPECT_EQ(run(std::string("fido get-resident-credentials ") + PIN),
              "{'SW': '9000', 'DATA': ["
              "{'USER_NAME': 'user1', 'RP_ID': 'a.example', 'CREDENTIAL_ID': '0A', "
              "'CREDENTIAL_TYPE': 'public-key'}, "
              "{'USER_NAME': '', 'RP_ID': 'a.example', 'CREDENTIAL_ID': '0B', 'CREDENTIAL_TYPE': "
              "'public-key'}, "
              "{'USER_NAME': 'bo', 'RP_ID': 'b.example', 'CREDENTIAL_ID': 'C0DE', "
              "'CREDENTIAL_TYPE': 'public-key'}]}\n");
    // One token serves the whole listing, across both RPs and all their credentials.
    ASSERT_EQ(auth.pin_requests.size(), 1u);
    // Sub-command 9 carries the permission 0x04, the bit the scripted authenticator checks for
    // credential management.
    EXPECT_EQ(auth.pin_requests[0].sub, 9);
    EXPECT_EQ(auth.pin_requests[0].perms, 0x04u);

    // With no credentials the record holds only the status, with no DATA.
    auth.creds.clear();
    EXPECT_EQ(run(std::string("fido get-resident-credentials ") + PIN), "{'SW': '9000'}\n");
    // A different PIN fails the authenticator's PIN check and gives status 31 with its message.
    EXPECT_EQ(run("fido get-resident-credentials -p 31323335"),
              "{'SW': '31', 'INFO': 'PIN Invalid.'}\n");
}

TEST_F(FidoCommands, KeysWithoutTokenPermissionsGetTheLegacyRequest) {
    // Clearing permissions drops the pinUvAuthToken option from getInfo, so the command has to use
    // the older request.
    auth.permissions = false;
    auth.creds = {{"a.example", "u", Bytes{0x01}, {}}};
    EXPECT_NE(
        run(std::string("fido get-resident-credentials ") + PIN).find("'CREDENTIAL_ID': '01'"),
        std::string::npos);
    ASSERT_EQ(auth.pin_requests.size(), 1u);
    EXPECT_EQ(auth.pin_requests[0].sub, 5);
    // The legacy request carries no permissions. The scripted key then grants every permission
    // (0xFF).
    EXPECT_FALSE(auth.pin_requests[0].perms);
}

TEST_F(FidoCommands, DeletionMatchesIdAndTypeWithOneToken) {
    // A transports entry is added to the first credential's descriptor. Deletion must still match
    // that credential by id and type.
    const cbor::Map transports{{Value("transports"), Value(cbor::Array{Value("usb")})}};
    auth.creds = {{"a.example", "u1", Bytes{0x0A}, transports},
                  {"b.example", "u2", Bytes{0x0B}, {}}};
    struct Case {
        const char* args;
        size_t left;  ///< credentials left afterwards
    };
    const Case cases[] = {
        {"-i 0c -t public-key", 2},  // not on the key
        {"-i 0a -t other", 2},       // same id, other type
        {"-i 0a -t public-key", 1},  // extra descriptor entries on the key are ignored
        {"-i 0b -t public-key", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Counted before each run, so each deletion can be checked to fetch exactly one new token.
        const size_t tokens_before = auth.tokens.size();
        EXPECT_EQ(run(std::string("fido delete-resident-credential ") + PIN + " " + c.args),
                  "{'SW': '9000'}\n");
        EXPECT_EQ(auth.creds.size(), c.left);
        EXPECT_EQ(auth.tokens.size(), tokens_before + 1);  // listing and deleting share one token
    }
    // An id of 0 yields an empty record instead of a status.
    EXPECT_EQ(run(std::string("fido delete-resident-credential ") + PIN + " -i 0 -t public-key"),
              "{}\n");
}

TEST_F(FidoCommands, EnrollmentUsesTheKeptTokenUntilTheKeyRefusesIt) {
    // samples is 3, so begin leaves 2 remaining. The template id is 01 because no template is
    // stored yet.
    EXPECT_EQ(run("fido enrollment-begin -p 1234"),
              "{'SW': '9000', 'DATA': [{'TEMPLATE_ID': b'01'}, {'REMAINING': 2}, {'STATUS': "
              "<FEEDBACK.FP_GOOD: 0>}]}\n");
    ASSERT_EQ(auth.pin_requests.size(), 1u);
    // 0x08 is the permission the scripted authenticator requires for every authenticated
    // bio-enrollment sub-command.
    EXPECT_EQ(auth.pin_requests[0].perms, 0x08u);
    // The token from begin is kept, which is why the next calls need no -p.
    EXPECT_EQ(qorvan::bio_tokens::count(), 1u);
    EXPECT_EQ(run("fido enrollment-next -i 01"),
              "{'SW': '9000', 'DATA': [{'REMAINING': 1}, {'STATUS': <FEEDBACK.FP_GOOD: 0>}]}\n");
    // The third sample brings REMAINING to 0. The authenticator then stores template 01 without a
    // name, which enumerate shows as TEMP_NAME ''.
    EXPECT_EQ(run("fido enrollment-next -i 01"),
              "{'SW': '9000', 'DATA': [{'REMAINING': 0}, {'STATUS': <FEEDBACK.FP_GOOD: 0>}]}\n");
    EXPECT_EQ(run("fido enumerate"), "{'SW': '9000', 'DATA': [{'TEMP_NAME': ''}]}\n");

    // Another token (credential management) invalidates the kept one on the key.
    run(std::string("fido get-resident-credentials ") + PIN);
    // The listing made the key issue a new token that replaced the kept one. The kept token's
    // pinUvAuthParam now fails with 33.
    EXPECT_EQ(run("fido enumerate"),
              "{'SW': '33', 'INFO': 'PIN authentication,pinAuth, verification failed.'}\n");
    // After the refusal the host forgets the kept token as well.
    EXPECT_EQ(qorvan::bio_tokens::count(), 0u);
    // With neither a kept token nor a PIN, no auth param is sent, and the key answers 36.
    EXPECT_EQ(run("fido enumerate"),
              "{'SW': '36', 'INFO': 'PIN is required for the selected operation.'}\n");

    // With -p the command gets a fresh token and removes template 01. Enumerating afterwards
    // reports only the status.
    EXPECT_EQ(run("fido remove-enrollment -p 1234 -i 01"), "{'SW': '9000'}\n");
    EXPECT_EQ(run("fido enumerate"), "{'SW': '9000'}\n");
    EXPECT_EQ(run("fido remove-enrollment -p 1234 -i 0"), "{}\n");
    // Cancel needs no token: the scripted authenticator answers it with success directly.
    EXPECT_EQ(run("fido cancel-enrollment"), "{'SW': '9000'}\n");
}

TEST_F(FidoCommands, KeptTokenIsDroppedOnResetKeyRemovalAndExit) {
    run("fido enrollment-begin -p 1234");
    ASSERT_EQ(qorvan::bio_tokens::count(), 1u);
    // Reset clears the key's token, credentials and templates, and the kept token must go with
    // them.
    EXPECT_EQ(run("fido reset"), "{'SW': '9000'}\n");
    EXPECT_EQ(qorvan::bio_tokens::count(), 0u);

    auth.pin = "1234";
    run("fido enrollment-begin -p 1234");
    ASSERT_EQ(qorvan::bio_tokens::count(), 1u);
    // Unplugs the device. A device search that then finds nothing must drop the kept token.
    backend->remove("test:key");
    qorvan::QZ_FIDO finder;
    EXPECT_TRUE(finder.find().empty());
    EXPECT_EQ(qorvan::bio_tokens::count(), 0u);
    // Re-added under the same path, so a token can be kept once more for the exit check.
    backend->add(descriptor("test:key", qorvan::QZ_VID, 0x0B04), fn);
    run("fido enrollment-begin -p 1234");
    ASSERT_EQ(qorvan::bio_tokens::count(), 1u);
    std::istringstream exit_line("exit\n");
    // Runs the loop on a single exit line. Leaving the loop drops all kept tokens.
    qorvan::run_loop(root(), exit_line);
    EXPECT_EQ(qorvan::bio_tokens::count(), 0u);
}

TEST_F(FidoCommands, VerifyEnrollmentChecksAFingerprint) {
    // One stored template named thumb, so the key has a fingerprint to check and to list.
    auth.templates = {{Bytes{0x01}, "thumb"}};
    EXPECT_EQ(run("fido verify-enrollment"), "{'SW': '9000'}\n");
    ASSERT_EQ(auth.pin_requests.size(), 1u);
    EXPECT_EQ(auth.pin_requests[0].sub, 6);  // getPinUvAuthTokenUsingUvWithPermissions
    // The UV-based request still asks for the bio-enrollment permission 0x08.
    EXPECT_EQ(auth.pin_requests[0].perms, 0x08u);
    EXPECT_EQ(run("fido enumerate"), "{'SW': '9000', 'DATA': [{'TEMP_NAME': 'thumb'}]}\n");
    // With bio off, getInfo loses bioEnroll and UV token requests are refused. Verification then
    // gives an empty record.
    auth.bio = false;
    EXPECT_EQ(run("fido verify-enrollment"), "{}\n");  // no sensor
}

TEST_F(FidoCommands, OnlyTheMakersDevicesAreOpened) {
    qz::sim::CtaphidFunction foreign;
    // Different vendor and product IDs from the test key.
    backend->add(descriptor("test:foreign", 0x1050, 0x0407), foreign);
    // (8, None) reflects the scripted ClientPIN retries answer {3: 8}.
    EXPECT_EQ(run("fido get_pin_retries"), "{'SW': '9000', 'INFO': (8, None)}\n");
    // rfind at position 0 checks only the start of the record, since the rest of the info is long.
    EXPECT_EQ(
        run("fido info")
            .rfind("{'SW': '80900000', 'INFO': {<VERSIONS: 0x01>: ['FIDO_2_0', 'FIDO_2_1'], ", 0),
        0u);
    // One open per command, both of the QZ_VID key.
    EXPECT_EQ(backend->opened,
              (std::vector<std::string>{"test:key", "test:key"}));  // never the foreign one
    // Removed before the local foreign function is destroyed at the end of the test.
    backend->remove("test:foreign");
}

TEST_F(FidoCommands, ApplicationSwitchTravelsInCtaphidMsg) {
    apdus.clear();
    EXPECT_EQ(run("fido get_application"), "{'SW': '9000', 'DATA': [{'APPSTATE': 3}]}\n");
    EXPECT_EQ(run("fido set_application -s u2f"), "{'SW': '9000'}\n");
    std::vector<std::string> switches;
    // Keeps only the APDUs whose hex starts with 80e1. The expected list holds one from each
    // command, in command order.
    for (const auto& a : apdus)
        if (a.rfind("80e1", 0) == 0) switches.push_back(a);
    EXPECT_EQ(switches, (std::vector<std::string>{"80e100cb00", "80e100db0101"}));
}

TEST_F(FidoCommands, TraceHoldsNoPinTokenOrSecret) {
    const std::string trace =
        (std::filesystem::temp_directory_path() / "fido_trace_test.txt").string();
    // Any trace left from an earlier run is removed, so only this test's lines are read.
    std::filesystem::remove(trace);
    qorvan::QZ_Logger::set_path(trace);
    qorvan::QZ_Logger::setDebug(true);
    // A PIN different from the default, so its traces can be searched for.
    auth.pin = "q7w8";
    auth.creds = {{"a.example", "u", Bytes{0x01}, {}}};
    run("fido get_application");
    run("fido get-resident-credentials -p 71377738");
    run("fido enrollment-begin -p q7w8");
    run("fido enumerate");
    run("fido change-pin -p 71377738 -n 3939393939");
    // An empty PIN on the key makes the next begin fail the PIN check.
    auth.pin = "";
    run("fido enrollment-begin -p q7w8");  // refused: the trace line about a PIN, nothing else
    qorvan::QZ_Logger::setDebug(false);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // Confirms that debug tracing reached the file, so the absence checks below mean something.
    EXPECT_NE(log.find("QZ_FIDO sendApdu"), std::string::npos);  // the trace was on
    // The first 16 bytes of SHA-256 of the PIN, the value the scripted authenticator compares
    // after decrypting pinHashEnc.
    Bytes hash = qzfido2::sha256(Bytes{'q', '7', 'w', '8'});
    hash.resize(16);
    std::vector<std::string> secrets = {"q7w8", "71377738", "3939393939", hex(hash)};
    // Every token and shared secret issued during the test joins the list.
    for (const auto& t : auth.tokens) secrets.push_back(hex(t));
    for (const auto& s : auth.shared_secrets) secrets.push_back(hex(s));
    // At least two tokens were issued, so the token checks cover real values.
    ASSERT_GE(auth.tokens.size(), 2u);
    for (const auto& s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
        // Also checked in upper case, since hex may be printed either way.
        EXPECT_EQ(log.find(upper(s)), std::string::npos) << s;
    }
    std::filesystem::remove(trace);
}

TEST_F(FidoCommands, TouchPromptOnceWhenTheKeyFirstWaitsForTheUser) {
    int prompts = 0;
    // Counts the prompts instead of showing them.
    qorvan::fido2_settings().touch_prompt = [&] { ++prompts; };
    // The reset waits for a touch twice (UPNEEDED, PROCESSING, UPNEEDED again): one prompt,
    // the same record.
    override_answer = [&](const Bytes& r, qz::sim::HandlerContext& ctx) -> std::optional<Bytes> {
        // Only the command byte 0x07 that reset sends is held up. Everything else goes to the
        // authenticator.
        if (r[0] != 0x07) return std::nullopt;
        // Three statuses 150 ms apart, 450 ms in all, stay under the 600 ms call limit set in
        // SetUp.
        for (std::uint8_t status : {0x02, 0x01, 0x02}) {
            ctx.set_status(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        // A status byte alone: success with no data.
        return Bytes{0x00};
    };
    EXPECT_EQ(run("fido reset"), "{'SW': '9000'}\n");
    // The key waited for the user twice, yet there was only one prompt.
    EXPECT_EQ(prompts, 1);
    // Nothing waits for the user here: no prompt.
    EXPECT_EQ(run(std::string("fido get-resident-credentials ") + PIN), "{'SW': '9000'}\n");
    EXPECT_EQ(prompts, 1);
}

TEST_F(FidoCommands, HostileAnswersGiveRecords) {
    // One credential, so the listing begins with a single RP enumeration.
    auth.creds = {{"a.example", "u", Bytes{0x01}, {}}};
    struct Case {
        const char* name;
        Bytes answer;  ///< the answer to the first RP enumeration request
    };
    // Encodes v after a zero status byte, forming a success answer with that body.
    auto enc = [](const Value& v) {
        Bytes out{0x00};
        cbor::encode_to(v, out);
        return out;
    };
    // Each case is a malformed or ill-typed answer to the RP enumeration. Every one must end in an
    // empty record, not a crash or a hang.
    const Case cases[] = {
        {"garbage", {0x00, 0xFF, 0x13, 0x37}},
        {"not canonical", {0x00, 0xA1, 0x18, 0x05, 0x01}},
        {"rp without hash", enc(cbor::Map{{3, cbor::Map{{Value("id"), Value("a")}}}, {5, 1}})},
        {"rp is text",
         enc(cbor::Map{{3, "a"},
                       {4, qzfido2::sha256(Bytes{'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'})},
                       {5, 1}})},
        {"total is text", enc(cbor::Map{{3, cbor::Map{}}, {4, Bytes(32, 0)}, {5, "1"}})},
        {"empty answer", {}},
        {"status only", {0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is 0x0A followed by a CBOR map whose key 1 sits at byte 2, so byte 3 is the
        // sub-command that credman() reads. Sub-command 2 is the one that starts the RP
        // enumeration.
        override_answer = [&](const Bytes& r, qz::sim::HandlerContext&) -> std::optional<Bytes> {
            if (r.size() > 3 && r[0] == 0x0A && r[3] == 0x02) return c.answer;
            return std::nullopt;
        };
        EXPECT_EQ(run(std::string("fido get-resident-credentials ") + PIN), "{}\n");
    }
    // A key that keeps the call waiting with keep-alives for ever.
    override_answer = [&](const Bytes& r, qz::sim::HandlerContext&) -> std::optional<Bytes> {
        // Only 0x09 requests whose body is more than a one-entry map are held. getModality sends a
        // one-entry map (0xA1) and passes.
        if (r[0] != 0x09 || r.size() < 2 || r[1] == 0xA1)
            return std::nullopt;  // getModality passes
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Bytes{0x2D};
    };
    EXPECT_EQ(run("fido enrollment-begin -p 1234"), "{}\n");
    // Releases the held handler so it can return before TearDown shuts the function down.
    stop = true;
}

}  // namespace
