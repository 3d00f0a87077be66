// The `otp` group on the command line: options, help texts, lower-cased lines, quoting
// and usage errors, with `dev` resolved to the simulated OTP application.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "applet_channel.hpp"
#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"

namespace otp_test {
namespace {

/// `cli` with the otp group only; `dev` resolves to the simulated OTP application.
class OtpCommandLine : public ::testing::Test {
protected:
    // Runs before each test. It builds a fresh root holding only the otp group and installs a
    // resolver factory that gives every command the fixture's simulated channel; the check fails
    // if a command asks for a key of any other group.
    void SetUp() override {
        root = qorvan::make_cli_root();
        qorvan::register_otp_commands(root->group("otp"));
        qorvan::set_key_resolver_factory([this](const std::string& group, qorvan::cli::Context&) {
            EXPECT_EQ(group, "otp");
            // Cast to the base pointer first so that the std::any holds ApduChannel* itself,
            // because std::any_cast only matches the exact stored type.
            return std::any(static_cast<qorvan::ApduChannel*>(&ch));
        });
    }
    // Clears the factory, whose lambda captures this, so nothing can call into the fixture after
    // it is destroyed.
    void TearDown() override { qorvan::set_key_resolver_factory(nullptr); }

    /// What the loop would write for `line` (lower-cased, split, run with output captured).
    std::string run(const std::string& line) {
        qorvan::OutputCapture capture;
        // An escaping exception becomes text, so the comparison fails and shows its message
        // instead of ending the run.
        try {
            // Lower-casing comes before splitting, as in the loop, so 'OTP PUT -S' is accepted and
            // quoted text such as '31 32' stays one argument.
            qorvan::cli::invoke(*root, qorvan::shell_split(qorvan::lower_line(line)), "cli");
        } catch (const std::exception& e) { return std::string("escaped: ") + e.what(); }
        return std::string(qorvan::filter_command_output(capture.text()));
    }
    /// Text with every run of blanks and line ends made one blank (help wraps at 80 columns).
    static std::string flat(const std::string& text) {
        return std::regex_replace(text, std::regex("\\s+"), " ");
    }

    std::unique_ptr<qorvan::cli::Group> root;
    AppletChannel ch;
};

TEST_F(OtpCommandLine, LinesReachTheCommands) {
    struct Case {
        const char* line;
        std::string output;
        std::vector<std::string> sent;
    };
    // Trace of the first case: header 00 09 00 00 0D, then 13 body bytes made of the key element
    // (5), the key (2), the name element (3) and the -o element 5C0101 (3). The name is
    // lower-cased to 4a but still sent as 4A, and without -o (second case) no 5C element is sent.
    // In the calc case the counter 0191F5E2 is 26342882, and 26342882 × 60 = 1580572920, the +0800
    // instant.
    const Case cases[] = {
        {"OTP PUT -S 0 -K '31 32' -A SHA1 -T HOTP -N 4A -O 1",
         "{'SW': '9000'}\n",
         {"000900000D"
          "5304011006"
          "3132"
          "51014A"
          "5C0101"}},
        {"otp put --slot 1 --key 3132 --hash_algorithm sha256 --type totp --digits 8 --name 4b",
         "{'SW': '9000'}\n",
         {"000900010A"
          "5304022008"
          "3132"
          "51014B"}},
        // Codes as oathtool gives them for the secret 3132 (TOTP: -s 60 at 2020-02-02 00:02:00 +0800).
        {"otp calc -s 1 -t totp -n 4B -c \"2020-02-02 00:02:00\" -p 60",
         "{'SW': '9000', 'INFO': '3430343635303038'}\n",
         {"00A201010D"
          "5408000000000191F5E2"
          "51014B"}},
        {"otp calc --slot 0 --type HOTP --name 4a",
         "{'SW': '9000', 'INFO': '353934323730'}\n",
         {"00A2010005"
          "5400"
          "51014A"}},
        {"otp get_default -s 0", "{'SW': '9000', 'DATA': '4A'}\n", {"00E6000000"}},
        {"otp set_default --slot 1 --name 4b",
         "{'SW': '9000'}\n",
         {"00E5000103"
          "51014B"}},
        {"otp delete -s 0 -n '4 a'",
         "{'SW': '9000'}\n",
         {"0008000003"
          "51014A"}},
        {"otp swap", "{'SW': '9000'}\n", {"00E7000000"}},
        {"otp reset", "{'SW': '9000'}\n", {"0007000000"}},
        {"otp list",
         "{'SW': '9000', 'INFO': 'slot_1slot_2slot_default', 'DATA': []}\n",
         {"0017000000", "0017000100", "001700F000", "00E6000000"}},
        {"otp set_language -c EN", "{'SW': '9000'}\n", {}},
        {"otp put -s 7 -k 00 -a sha1 -t hotp -n 41",
         "{'SW': '80900000', 'INFO': 'slot must be in [0, 1, 240].'}\n",
         {}},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the comparison sees only the APDUs of that line.
        ch.sent.clear();
        EXPECT_EQ(run(c.line), c.output) << c.line;
        // An empty expectation skips this check, so the set_language case and the refused slot 7
        // are not checked for sending nothing.
        if (!c.sent.empty()) { EXPECT_EQ(ch.sent, c.sent) << c.line; }
    }
}

// Every line gets its record through the loop, even when the command cannot encode what
// it was given (a name too long for one TLV element).
TEST_F(OtpCommandLine, OversizedNameStillGetsARecord) {
    const std::string name(140000, 'a');  // 70,000 bytes
    // Goes through run_line, the loop's own entry, not through the fixture's run helper.
    const std::string out(qorvan::filter_command_output(
        qorvan::run_line(*root, "otp put -s 0 -k 3132 -a sha1 -t hotp -n " + name)));
    // rfind at position 0 is a prefix test, so the output must begin with the 80900000 error
    // record.
    EXPECT_EQ(out.rfind("{'SW': '80900000', 'INFO': '", 0), 0u) << out.substr(0, 200);
    // A single line end means exactly one record and nothing else printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out.substr(0, 200);
}

// Each line fails in the parser: a required option is missing, a value is not an integer, the
// digits value is bad, or the command is unknown.
TEST_F(OtpCommandLine, UsageErrorsOpenNoKey) {
    const char* lines[] = {
        "otp put -s 0 -k 00 -a sha1 -t hotp",  // -n missing
        "otp calc -s 0 -n 41",                 // -t missing
        "otp get_default -s one",              // not an integer
        "otp put -s 0 -k 00 -a sha1 -t hotp -n 41 -d six",
        "otp set_language",
        "otp frobnicate",
    };
    for (const char* line : lines) {
        const std::string out = run(line);
        EXPECT_NE(out.find("Error: "), std::string::npos) << line << "\n" << out;
        // No '{' means no record was printed, so no command body ran.
        EXPECT_EQ(out.find('{'), std::string::npos) << line;
    }
    // Checked once after all lines: none of them reached the channel.
    EXPECT_TRUE(ch.sent.empty());
}

TEST_F(OtpCommandLine, HelpShowsEveryCommandAndOptionText) {
    const std::string group = flat(run("otp --help"));
    for (const char* command :
         {"list", "put", "delete", "reset", "swap", "set_default", "get_default", "set_language",
          "calc", "get_application", "set_application"})
        EXPECT_NE(group.find(std::string(" ") + command + " "), std::string::npos) << command;
    struct Case {
        const char* line;
        std::vector<const char*> texts;
    };
    const Case cases[] = {
        {"otp put --help",
         {"-s, --slot", "slot 0 or 1", "-k, --key", "-a, --hash_algorithm",
          "hash algorithm, SHA1 or SHA256", "-t, --type",
          "type, TOTP or HOTP or STATIC_PASSWORD or CHALLENGE_RESPONSE", "-d, --digits",
          "digits, 6 or 8", "-n, --name", "-o, --onkeydown",
          "onkeydown, 1(need touch) or 0(not need touch)"}},
        {"otp calc -h",
         {"-c, --challenge", "challenge", "-p, --period", "period 30 or 60", "-n, --name", "name"}},
        {"otp set_language -h", {"-c, --country", "Country code, for example(en, fr)"}},
        {"otp delete -h", {"-s, --slot", "-n, --name"}},
        {"otp get_default -h", {"-s, --slot"}},
    };
    for (const auto& c : cases) {
        const std::string help = flat(run(c.line));
        for (const char* text : c.texts)
            EXPECT_NE(help.find(text), std::string::npos) << c.line << ": " << text;
    }
    // Printing help never sends an APDU.
    EXPECT_TRUE(ch.sent.empty());
}

}  // namespace
}  // namespace otp_test
