// The command loop: word splitting, lower-casing, output capture and filtering, the lock
// around a line, and whole runs of the loop over a small tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"

using namespace qorvan;

namespace {

using Words = std::vector<std::string>;

TEST(ShellSplit, PosixRulesWithoutExpansions) {
    struct Case {
        const char* line;  ///< input
        Words words;       ///< expected words
    };
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a  b\tc", {"a", "b", "c"}},
        {"'a b' c", {"a b", "c"}},
        {"'a\\b'", {"a\\b"}},
        {"\"a \\\" \\\\ \\n\"", {"a \" \\ \\n"}},
        {"a\\ b", {"a b"}},
        {"\\'x", {"'x"}},
        {"''", {""}},
        {"a '' b", {"a", "", "b"}},
        {"ab'cd'\"ef\"g", {"abcdefg"}},
        {"# not a comment", {"#", "not", "a", "comment"}},
        {"$HOME ~ *", {"$HOME", "~", "*"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_split(c.line), c.words) << c.line;
    const char* bad[] = {"'open", "\"open", "trailing\\", "\"a\\\""};
    for (const char* b : bad) EXPECT_THROW(shell_split(b), std::invalid_argument) << b;
}

TEST(LowerLine, WholeLineIncludingValues) {
    EXPECT_EQ(lower_line("PIV Change-PIN -p AbC"), "piv change-pin -p abc");
    EXPECT_EQ(lower_line("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
    EXPECT_EQ(lower_line("A\xFF"), "a\xFF");  // invalid UTF-8 kept, ASCII lowered
}

TEST(Output, CaptureKeepsOrderAndEmptiesStdin) {
    std::string text;
    {
        OutputCapture cap;
        std::cout << "prompt? ";
        std::cerr << "err ";
        EXPECT_EQ(prompt("PIN", "dflt"), "dflt");
        echo(Map{{"SW", "9000"}});
        text = cap.text();
    }
    EXPECT_EQ(text, "prompt? err PIN: {'SW': '9000'}\n");
    EXPECT_EQ(filter_command_output(text), "{'SW': '9000'}\n");
    EXPECT_EQ(filter_command_output("Usage: x\n"), "Usage: x\n");
    EXPECT_FALSE(capturing());
}

TEST(Output, OtherThreadJoinsCapturedBufferOrGoesStraightOut) {
    std::ostringstream sink;
    set_output_stream(&sink);
    {
        OutputCapture cap;
        echo("before");
        std::thread([] { echo(Map{{"SW", "80900002"}, {"INFO", ""}}); }).join();
        echo(Map{{"SW", "9000"}});
        emit_command_output(cap.text());  // still captured: lands in the buffer
        EXPECT_EQ(sink.str(), "");
    }
    std::thread([] { echo(Map{{"SW", "80900001"}}); }).join();
    emit_command_output("");
    emit_command_output("no brace\n");
    set_output_stream(nullptr);
    EXPECT_EQ(sink.str(), "{'SW': '80900001'}\nno brace\n\n");
}

// A record printed by another thread while captures begin and end is never lost: it lands
// either in a command's buffer or on the output stream.
TEST(Output, NoRecordLostAroundCaptureBoundaries) {
    std::ostringstream sink;
    set_output_stream(&sink);
    constexpr int kRecords = 3000;
    std::thread monitor([] {
        for (int i = 0; i < kRecords; ++i) echo(Map{{"N", i}});
    });
    std::string captured;
    for (int i = 0; i < 2000; ++i) {
        OutputCapture cap;
        captured += cap.finish();
    }
    monitor.join();
    set_output_stream(nullptr);
    const std::string all = captured + sink.str();
    EXPECT_EQ(static_cast<int>(std::count(all.begin(), all.end(), '\n')), kRecords);
}

/// A tree with the real `cli` root and a few probe commands.
class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // a private flag: other back ends running at the same time must not hold us up
        set_m_lock_settings(
            LockSettings{.shm_name = "/qz_loop_test_" + std::to_string(::getpid())});
    }
    static void TearDownTestSuite() {
        ::shm_unlink(("/qz_loop_test_" + std::to_string(::getpid())).c_str());
    }

    void SetUp() override {
        root_ = make_cli_root();
        auto& device = root_->group("device");
        device.command("probe", "", [this](cli::Context& ctx) {
            seen_lock_ = m_lock().holder();
            seen_dev_ = ctx.obj && ctx.obj->keys().size();
            std::cout << "progress ";
            echo(Map{{"SW", "9000"}});
        });
        device.command("fail", "", [](cli::Context&) {
            echo("partial");
            throw std::runtime_error("x");
        });
        device.command("odd", "", [](cli::Context&) { throw 42; });
        device
            .command("echo", "",
                     [this](cli::Context& ctx) {
                         seen_lock_ = m_lock().holder();
                         echo(Map{{"SW", "9000"}, {"INFO", ctx.value<std::string>("cmd")}});
                     })
            .option({.short_name = "-c", .long_name = "--cmd", .required = true});
        auto& monitor = root_->group("monitor");
        monitor.command("start", "", [this](cli::Context& ctx) {
            seen_lock_ = m_lock().holder();
            seen_dev_ = ctx.obj->keys().size();
        });
        set_key_resolver_factory([](const std::string&, cli::Context&) -> std::any { return 1; });
    }
    void TearDown() override { set_key_resolver_factory(nullptr); }

    std::string loop(const std::string& input) {
        std::ostringstream sink;
        set_output_stream(&sink);
        std::istringstream in(input);
        run_loop(*root_, in);
        set_output_stream(nullptr);
        return sink.str();
    }

    std::unique_ptr<cli::Group> root_;  ///< cli with probe groups
    std::int32_t seen_lock_ = 0;        ///< lock holder inside the last command
    bool seen_dev_ = false;             ///< a `dev` entry was registered
};

TEST_F(LoopTest, LockHeldExceptForMonitorLines) {
    EXPECT_EQ(run_line(*root_, "device probe"), "progress {'SW': '9000'}\n");
    EXPECT_EQ(seen_lock_, ::getpid());
    EXPECT_FALSE(seen_dev_);
    EXPECT_EQ(m_lock().holder(), 0);
    run_line(*root_, "monitor start");
    EXPECT_EQ(seen_lock_, 0);
    EXPECT_TRUE(seen_dev_);  // monitor gets the resolver too
    EXPECT_EQ(run_line(*root_, "'unclosed"),
              "Usage: cli [OPTIONS] COMMAND [ARGS]...\nTry \"-h\" for help.\n\n"
              "Error: No closing quotation\n");
    EXPECT_EQ(m_lock().holder(), 0);
}

TEST_F(LoopTest, HelpWordWorksLikeDashH) {
    // {typed line, line whose output it must give}
    const std::pair<std::string, std::string> same[] = {
        {"help", "-h"},
        {"device help", "device -h"},
    };
    for (const auto& [typed, equivalent] : same)
        EXPECT_EQ(run_line(*root_, typed), run_line(*root_, equivalent)) << typed;
    EXPECT_NE(run_line(*root_, "help").find("Commands:"), std::string::npos);
    // A command's value stays a value.
    EXPECT_EQ(run_line(*root_, "device echo -c help"), "{'SW': '9000', 'INFO': 'help'}\n");
    EXPECT_NE(run_line(*root_, "device probe help").find("Error: Got unexpected extra argument"),
              std::string::npos);
}

TEST_F(LoopTest, UsageHintNamesWhatToTypeHere) {
    EXPECT_NE(run_line(*root_, "device echo").find("Try \"device echo -h\" for help."),
              std::string::npos);
    EXPECT_NE(run_line(*root_, "nope").find("Try \"-h\" for help."), std::string::npos);
}

TEST_F(LoopTest, WholeLoop) {
    const std::string out =
        loop("DEVICE PROBE\r\n-d 7 device probe\ndevice fail\n\nEXIT\ndevice probe\n");
    const std::string record = "{'SW': '9000'}\n\n";
    ASSERT_EQ(out.substr(0, 2 * record.size()), record + record);
    const std::string rest = out.substr(2 * record.size());
    EXPECT_EQ(rest.rfind(
                  "{'SW': '80900000', 'INFO': 'x'}\n\nUsage: cli [OPTIONS] COMMAND [ARGS]...\n", 0),
              0u)
        << rest;
    EXPECT_EQ(rest.find("{", 1), std::string::npos);  // nothing after EXIT ran
}

TEST_F(LoopTest, CarriageReturnsEndLinesLikeLineFeeds) {
    const std::string out = loop("nope1\rnope2\r\nEXIT\rdevice probe\n");
    EXPECT_NE(out.find("\"nope1\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"nope2\""), std::string::npos) << out;
    EXPECT_EQ(out.find("{"), std::string::npos) << out;  // EXIT ended the loop mid-read
}

TEST_F(LoopTest, LeadingBlankExitIsNotExit) {
    const std::string out = loop(" exit\ndevice probe\n");
    EXPECT_NE(out.find("Error: No such command \"exit\".\n\n{'SW': '9000'}\n\n"), std::string::npos)
        << out;
}

TEST_F(LoopTest, EndOfInputRunsExitHooks) {
    bool stopped = false;
    add_exit_hook([&] { stopped = true; });
    loop("device probe");  // last line without a line end still runs
    EXPECT_TRUE(stopped);
}

// The loop leaves the lock to the monitor commands by the command group the parser runs,
// not by the text of the line.
TEST_F(LoopTest, LockDecidedByTheCommandGroup) {
    struct Case {
        const char* line;  ///< command line
        bool locked;       ///< the loop holds the lock while it runs
    };
    const Case cases[] = {
        {"monitor start", false},
        {"\"monitor\" start", false},
        {"monitor\tstart", false},
        {"-d 7 monitor start", false},
        {"--device=7 monitor start", false},
        {"device echo -c 'a monitor b'", true},
        {"--device 7 device echo -c \"monitor start\"", true},
    };
    for (const auto& c : cases) {
        seen_lock_ = -1;
        run_line(*root_, c.line);
        EXPECT_EQ(seen_lock_, c.locked ? ::getpid() : 0) << c.line;
        EXPECT_EQ(m_lock().holder(), 0) << c.line;
    }
}

// Every line gets an answer: a failure that escapes a command becomes an error record.
TEST_F(LoopTest, UnexpectedFailureGivesAnErrorRecord) {
    EXPECT_EQ(run_line(*root_, "device fail"), "partial\n{'SW': '80900000', 'INFO': 'x'}\n");
    EXPECT_EQ(run_line(*root_, "device odd"), "{'SW': '80900000', 'INFO': 'Unknown error.'}\n");
    EXPECT_EQ(m_lock().holder(), 0);
}

// Lines up to the bound run; a longer one is answered with an error record, neither split
// into several lines nor run, and the next line runs as usual.
TEST_F(LoopTest, OverlongLinesGetAnErrorRecord) {
    const std::string at_bound = "device echo -c " + std::string(MAX_LINE_BYTES - 15, 'A');
    const std::string over = "device echo -c " + std::string(MAX_LINE_BYTES - 14, 'A');
    const std::string too_long =
        "{'SW': '80900000', 'INFO': 'Command line too long: more than 1048576 bytes.'}\n\n";
    const std::string out = loop(at_bound + "\n" + over + "\ndevice probe\n" + over);
    const std::string first =
        "{'SW': '9000', 'INFO': '" + std::string(MAX_LINE_BYTES - 15, 'a') + "'}\n\n";
    ASSERT_EQ(out.substr(0, first.size()), first);
    EXPECT_EQ(out.substr(first.size()), too_long + "{'SW': '9000'}\n\n" + too_long);
}

}  // namespace
