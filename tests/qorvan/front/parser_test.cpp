// The command-line parser, option helpers and the context object.
#include <gtest/gtest.h>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"

using namespace qorvan;

namespace {

/// A small tree: `cli` with -d, group `otp` (postponed callback) and a few commands.
class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.option({.short_name = "-d",
                      .long_name = "--device",
                      .type = cli::Integer(),
                      .metavar = "SERIAL"});
        // The root callback gives every run a fresh context object with a lazy "dev" resolver. Its
        // "dev;" log entry appears only when that resolver actually runs, which is how the
        // usage-error and help tests check that nothing was resolved.
        root_.callback = [this](cli::Context& ctx) {
            ctx.obj = std::make_shared<QorvanContextObject>();
            ctx.obj->add_resolver("dev", [this] {
                log_ += "dev;";
                return std::any(std::string("key"));
            });
        };
        cli::Group& otp = root_.group("otp", "Manage the OTP application.");
        // The postponed group callback logs "group;" after "dev;" and before "body:" in the
        // expected logs, so it runs only once a subcommand is about to run, after the resolvers.
        otp.callback = click_postpone_execution([this](cli::Context&) { log_ += "group;"; });
        cli::Command& put =
            otp.command("put", "Program a slot. More words here.", [this](cli::Context& ctx) {
                // "body:key;" shows that the value read here is the string returned by the root's
                // "dev" resolver, not anything parsed from the words.
                log_ += "body:" + std::any_cast<std::string>((*ctx.obj)["dev"]) + ";";
                log_ += "slot=" + std::to_string(ctx.value<std::int64_t>("slot")) + ";";
                // The mode option has a default, so "mode=" appears even when -m is not typed. The
                // key option has none, so "key=" shows up only when --key is given.
                if (auto m = ctx.get<std::int64_t>("mode"))
                    log_ += "mode=" + std::to_string(*m) + ";";
                if (auto k = ctx.get<std::string>("key")) log_ += "key=" + *k + ";";
                if (ctx.value<bool>("force")) log_ += "force;";
                // The close hook is registered before the possible throw below.
                // CloseRunsWhenBodyFails expects "closed;" ahead of "escaped:boom;", so the hook
                // runs while the exception is still leaving invoke.
                ctx.call_on_close([this] { log_ += "closed;"; });
                // Passing --name is the test's way to make the body fail after the close hook is
                // in place.
                if (ctx.has("name")) throw std::runtime_error("boom");
            });
        put.option({.short_name = "-s",
                    .long_name = "--slot",
                    .help = "slot 0 or 1",
                    .type = cli::Integer(),
                    .required = true});
        // The default is written "HMAC-SHA1" and converts to 1. OptionForms turns "-mhmac-sha256"
        // into 2, so matching ignores case and underscores in the names are shown and typed as
        // hyphens.
        put.option({.short_name = "-m",
                    .long_name = "--mode",
                    .help = "Mode.",
                    .type = EnumChoice({{"HMAC_SHA1", 1}, {"HMAC_SHA256", 2}}),
                    .default_value = "HMAC-SHA1",
                    .show_default = true});
        put.option({.short_name = "-k",
                    .long_name = "--key",
                    .help = "Key.",
                    .callback = click_callback(
                        [](cli::Context&, const cli::Param&, const std::any& v) -> std::any {
                            auto s = std::any_cast<std::string>(v);
                            // An odd-length key is rejected. For "abc" the usage error reads
                            // Invalid value for "key": abc, naming the parameter rather than its
                            // -k/--key flags.
                            if (s.size() % 2) throw std::invalid_argument(s);
                            return s;
                        })});
        // As a flag, --force takes no value: "--force=1" is a usage error instead of being read as
        // true.
        put.option({.long_name = "--force", .help = "Force it.", .is_flag = true});
        put.option({.short_name = "-n", .long_name = "--name"});
        // Because --state is required and typed as a choice, leaving it out gives an error that
        // lists ON and OFF, each on its own tab-indented line.
        otp.command("list", "List the slots.", [this](cli::Context&) { log_ += "list;"; })
            .option(
                {.long_name = "--state", .type = UpperCaseChoice({"ON", "OFF"}), .required = true});
        // slot is positional. OptionForms passes "--" before "-x" so that "-x" is taken as the
        // argument instead of an unknown option.
        root_.group("device")
            .command("read", "Read an object.",
                     [this](cli::Context& ctx) {
                         log_ += "slot=" + ctx.value<std::string>("slot") + ";";
                     })
            .argument({.name = "slot"});
    }

    /// Runs the words and returns what was printed.
    std::string run(const std::vector<std::string>& args, int* rc = nullptr) {
        // The capture collects usage errors and help as well as records. r stays -1 when invoke
        // throws, and the exception text goes into log_ instead of the return value.
        OutputCapture cap;
        int r = -1;
        try {
            r = cli::invoke(root_, args);
        } catch (const std::exception& e) { log_ += std::string("escaped:") + e.what() + ";"; }
        if (rc) *rc = r;
        return cap.text();
    }

    cli::Group root_{"cli"};  ///< the tree under test
    std::string log_;         ///< what ran, in order
};

TEST_F(ParserTest, RunsBodyAfterResolversInOrder) {
    // -d 7 is parsed at the root, and the value 1 is an integer while the key has even length. The
    // log then runs resolver, group, body and close hook in that order, and nothing is printed.
    EXPECT_EQ(run({"-d", "7", "otp", "put", "-s", "1", "--key=abcd", "--force"}), "");
    EXPECT_EQ(log_, "dev;group;body:key;slot=1;mode=1;key=abcd;force;closed;");
}

TEST_F(ParserTest, OptionForms) {
    // Short options accept their value attached, as in "-s1" and "-m" followed directly by the
    // choice.
    run({"otp", "put", "-s1", "-mhmac-sha256"});
    EXPECT_EQ(log_, "dev;group;body:key;slot=1;mode=2;closed;");
    log_.clear();
    run({"device", "read", "--", "-x"});
    EXPECT_EQ(log_, "slot=-x;");
}

TEST_F(ParserTest, CloseRunsWhenBodyFails) {
    // With "-n x" the body runs fully up to the throw. The close hook still runs, and the
    // exception escapes invoke, where run catches it.
    run({"otp", "put", "-s", "0", "-n", "x"});
    EXPECT_EQ(log_, "dev;group;body:key;slot=0;mode=1;closed;escaped:boom;");
}

TEST_F(ParserTest, UsageErrorsOpenNothing) {
    struct Case {
        std::vector<std::string> args;  ///< the words
        const char* usage;              ///< expected usage line
        const char* error;              ///< expected last line
    };
    const Case cases[] = {
        {{"nope"}, "Usage: cli [OPTIONS] COMMAND [ARGS]...", "Error: No such command \"nope\"."},
        {{"-d", "x", "otp"},
         "Usage: cli [OPTIONS] COMMAND [ARGS]...",
         "Error: Invalid value for \"-d\" / \"--device\": x is not a valid integer"},
        {{"-d"}, "Usage: cli [OPTIONS] COMMAND [ARGS]...", "Error: -d option requires an argument"},
        {{"-d", "7"}, "Usage: cli [OPTIONS] COMMAND [ARGS]...", "Error: Missing command."},
        {{"--bogus"}, "Usage: cli [OPTIONS] COMMAND [ARGS]...", "Error: no such option: --bogus"},
        {{"otp", "put"},
         "Usage: cli otp put [OPTIONS]",
         "Error: Missing option \"-s\" / \"--slot\"."},
        {{"otp", "put", "-s", "1", "-k", "abc"},
         "Usage: cli otp put [OPTIONS]",
         "Error: Invalid value for \"key\": abc"},
        {{"otp", "put", "-s", "1", "-m", "md5"},
         "Usage: cli otp put [OPTIONS]",
         "Error: Invalid value for \"-m\" / \"--mode\": invalid choice: md5. (choose from "
         "HMAC-SHA1, HMAC-SHA256)"},
        {{"otp", "put", "-s", "1", "--force=1"},
         "Usage: cli otp put [OPTIONS]",
         "Error: --force option does not take a value"},
        {{"otp", "put", "-s", "1", "extra", "more"},
         "Usage: cli otp put [OPTIONS]",
         "Error: Got unexpected extra arguments (extra more)"},
        {{"otp", "list"},
         "Usage: cli otp list [OPTIONS]",
         "Error: Missing option \"--state\".  Choose from:\n\tON,\n\tOFF."},
        {{"otp", "list", "--state", "maybe"},
         "Usage: cli otp list [OPTIONS]",
         "Error: Invalid value for \"--state\": invalid choice: maybe. (choose from ON, OFF)"},
        {{"device", "read"},
         "Usage: cli device read [OPTIONS] SLOT",
         "Error: Missing argument \"SLOT\"."},
        {{"otp", "zap"},
         "Usage: cli otp [OPTIONS] COMMAND [ARGS]...",
         "Error: No such command \"zap\"."},
    };
    for (const auto& c : cases) {
        log_.clear();
        int rc = 0;
        const std::string out = run(c.args, &rc);
        // Every usage error returns 2. Its output starts with the usage line of the deepest
        // command reached and ends with a blank line and the error. It has no '{' record, and
        // "dev;" is absent, so no resolver ran.
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(out.rfind(c.usage, 0), 0u) << out;
        const std::string tail = std::string("\n\n") + c.error + "\n";
        EXPECT_TRUE(out.size() >= tail.size() &&
                    out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            << out;
        EXPECT_EQ(out.find('{'), std::string::npos);
        EXPECT_EQ(log_.find("dev;"), std::string::npos) << out;
    }
}

TEST_F(ParserTest, HelpTexts) {
    // With no words the root prints its own help. Names are padded to the widest entry, so
    // "device" with no help still lines up with "otp".
    const std::string group_help = run({});
    EXPECT_EQ(group_help, "Usage: cli [OPTIONS] COMMAND [ARGS]...\n"
                          "\n"
                          "Options:\n"
                          "  -d, --device SERIAL\n"
                          "  -h, --help           Show this message and exit.\n"
                          "\n"
                          "Commands:\n"
                          "  device\n"
                          "  otp     Manage the OTP application.\n");
    // A group given no subcommand prints the same text as asking it for --help.
    EXPECT_EQ(run({"otp"}), run({"otp", "--help"}));
    // The -m entry is too wide for the help column, so its help moves to the next line, indented
    // to the column where the others start.
    EXPECT_EQ(run({"otp", "put", "-h"}),
              "Usage: cli otp put [OPTIONS]\n"
              "\n"
              "  Program a slot. More words here.\n"
              "\n"
              "Options:\n"
              "  -s, --slot INTEGER              slot 0 or 1  [required]\n"
              "  -m, --mode [HMAC-SHA1|HMAC-SHA256]\n"
              "                                  Mode.  [default: HMAC-SHA1]\n"
              "  -k, --key TEXT                  Key.\n"
              "  --force                         Force it.\n"
              "  -n, --name TEXT\n"
              "  -h, --help                      Show this message and exit.\n");
    // log_ has built up over all four help runs. It staying empty shows that help skips the root
    // callback's resolver, the group callback and the bodies.
    EXPECT_EQ(log_, "");  // nothing resolved for help
    const std::string otp_help = run({"otp", "-h"});
    // The command list keeps only the first sentence of each help, so "More words here." is
    // dropped.
    EXPECT_NE(otp_help.find("  list  List the slots.\n"), std::string::npos) << otp_help;
    EXPECT_NE(otp_help.find("  put   Program a slot.\n"), std::string::npos) << otp_help;
}

TEST(HelpLayout, WrapsAt80Columns) {
    cli::Group root("cli");
    std::string words;
    // The 40 words add up to 270 characters (ten of 6 plus thirty of 7). Both the command help and
    // the option help must therefore wrap over several lines.
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    // The command has no body, since only its help is asked for.
    root.command("c", words + ".", nullptr).option({.long_name = "--long", .help = words});
    OutputCapture cap;
    cli::invoke(root, {"c", "-h"});
    std::istringstream lines(cap.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 80u) << line;
        ++count;
    }
    // More than 8 lines shows that the long texts really were wrapped rather than cut.
    EXPECT_GT(count, 8);
}

TEST(ChoiceTypes, ConversionAndProgrammingErrors) {
    auto upper = UpperCaseChoice({"ON", "OFF"});
    EXPECT_EQ(std::any_cast<std::string>(upper->convert("oN")), "ON");
    EXPECT_THROW(upper->convert("x"), cli::BadParameter);
    try {
        // Choices are checked when the type is built, and the error names the first one that is
        // not all uppercase.
        UpperCaseChoice({"ON", "Off"});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Choice not all uppercase: Off");
    }
    auto algo = EnumChoice({{"RSA2048", 7}, {"ECC_P256", 17}});
    // The metavar shows ECC_P256 as ECC-P256. convert accepts that hyphen form in any case but
    // rejects the underscore form.
    EXPECT_EQ(algo->metavar(), "[RSA2048|ECC-P256]");
    EXPECT_EQ(std::any_cast<std::int64_t>(algo->convert("ecc-p256")), 17);
    EXPECT_THROW(algo->convert("ecc_p256"), cli::BadParameter);
}

TEST(ClickCallback, MissingValueRules) {
    int calls = 0;
    auto f = [&](cli::Context&, const cli::Param&, const std::any&) -> std::any {
        ++calls;
        return std::string("made");
    };
    cli::Group g("cli");
    // The context is built with no parent, just enough for the callbacks to be given one.
    cli::Context ctx(g, "cli", nullptr);
    cli::Param optional{.long_name = "--x"}, required{.long_name = "--y", .required = true};
    // An empty value on an optional parameter skips the wrapped function and yields an empty
    // value. The second argument true, or a required parameter, makes it run, so calls ends at 2.
    EXPECT_FALSE(click_callback(f)(ctx, optional, std::any{}).has_value());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(click_callback(f, true)(ctx, optional, std::any{}).has_value());
    EXPECT_TRUE(click_callback(f)(ctx, required, std::any{}).has_value());
    EXPECT_EQ(calls, 2);
}

TEST(ContextObject, ResolvesOnceInInsertionOrder) {
    QorvanContextObject obj;
    std::string order;
    obj.add_resolver("a", [&] {
        order += "a";
        return std::any(1);
    });
    obj.add_resolver("b", [&] {
        order += "b";
        // A resolver added while resolution is under way is resolved at once. Reading "b" first
        // resolves "a", so the order becomes "abc".
        obj.add_resolver("c", [&] {
            order += "c";
            return std::any(3);
        });  // resolved: runs now
        return std::any(2);
    });
    try {
        obj.set("a", 5);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "BUG: Attempted to set item when unresolved.");
    }
    EXPECT_EQ(std::any_cast<int>(obj["b"]), 2);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(std::any_cast<int>(obj["c"]), 3);
    EXPECT_EQ(obj.keys(), (std::vector<std::string>{"a", "b", "c"}));
    obj.set("a", 5);
    EXPECT_EQ(std::any_cast<int>(obj["a"]), 5);
    EXPECT_THROW(obj["zzz"], std::out_of_range);
    obj.erase("a");
    EXPECT_EQ(obj.size(), 2u);
    // Neither erase nor set re-runs a resolver, so order stays "abc".
    EXPECT_EQ(order, "abc");
}

}  // namespace

// File values come from the words as typed: the loop lower-cases the line, but Linux
// paths are case-sensitive. Every way of giving a value must pick the right typed word.
TEST(FileType, ValuesKeepTheirTypedCase) {
    // The loop lower-cases the whole line, yet File values must keep their typed case. Each case
    // pairs the typed line with slot|file|out|pin.
    cli::Group root("cli");
    std::string seen;
    cli::Command& cmd = root.group("piv").command("import", "Import.", [&](cli::Context& ctx) {
        seen = ctx.value<std::string>("slot") + "|" + ctx.value<std::string>("file") + "|" +
               ctx.get<std::string>("out").value_or("-") + "|" +
               ctx.get<std::string>("pin").value_or("-");
    });
    cmd.argument({.name = "slot"});
    cmd.argument({.name = "file", .type = cli::File()});
    cmd.option({.short_name = "-o", .long_name = "--out", .type = cli::File()});
    cmd.option({.short_name = "-p", .long_name = "--pin"});
    struct Case {
        std::string typed;     ///< the line as typed
        std::string expected;  ///< slot|file|out|pin
    } cases[] = {
        {"PIV import 9A /Tmp/Key.PEM", "9a|/Tmp/Key.PEM|-|-"},
        {"piv import -p ABC 9A 'My Dir/K.der' --out=/X/Y.Pem", "9a|My Dir/K.der|/X/Y.Pem|abc"},
        {"piv import -o/Out/F -p X 9c /In/F", "9c|/In/F|/Out/F|x"},
        {"piv import -pQ --out /Ä/Ö 9d -- -Dash", "9d|-Dash|/Ä/Ö|q"},
    };
    for (const auto& c : cases) {
        seen.clear();
        OutputCapture cap;
        // run_line gets both the lowered line and the typed one. Words taken as File values come
        // from the typed line, and all others from the lowered one: "9A" becomes "9a" and "-pQ"
        // gives "q", while "/Ä/Ö" and "My Dir/K.der" stay as typed.
        run_line(root, lower_line(c.typed), c.typed);
        EXPECT_EQ(seen, c.expected) << c.typed << " -> " << cap.text();
    }
    // Without the typed line (older callers) the parsed word stands.
    OutputCapture cap;
    // Given only one line, run_line parses the lowered words and takes file values from them as
    // well.
    run_line(root, "piv import 9a /tmp/k");
    EXPECT_EQ(seen, "9a|/tmp/k|-|-");
    cli::Context ctx(cmd, "import", nullptr);
    // The command's help shows FILENAME as the metavar of File-typed parameters.
    EXPECT_NE(ctx.get_help().find("FILENAME"), std::string::npos);
}
