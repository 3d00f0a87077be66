// The built back end on the simulated key, started as the controlling application starts
// it: refusals at start-up, a second back end on the same state file, a back end killed
// mid-work, saves that fail, and the control FIFO.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/child_process.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Streams the whole file in binary mode. If the file cannot be opened, nothing is copied and the
// result is an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// One running back end with its standard error in a file.
class Backend {
public:
    // The back-end binary always comes first in argv, followed by args. The setup lambda sends
    // standard error to err (truncated, mode 0600), sets QZ_SIM_CLOCK to "instant" and then puts
    // each "NAME=value" entry of env. Because putenv comes last, env can override the clock
    // setting.
    Backend(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& err) {
        std::vector<std::string> argv{QZ_BACKEND_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = qz::testing::spawn_child(argv, [&] {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // If err cannot be opened, standard error is left where it was, and errors() then
            // reads whatever the file already holds.
            if (fd >= 0) ::dup2(fd, 2);
            ::setenv("QZ_SIM_CLOCK", "instant", 1);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        });
    }
    // A child that is still running is killed and reaped first, so no process outlives the object.
    // The input is closed only while still open, because close_input() sets it to -1.
    ~Backend() {
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGKILL);
            wait();
        }
        if (child_.in >= 0) ::close(child_.in);
        ::close(child_.out);
    }
    /// Writes one command line and returns its answer (up to the empty line that ends
    /// it); "" when the back end ends or says nothing for 20 s.
    std::string run(const std::string& line) {
        // A short write counts as a failure and returns "" without reading anything.
        const std::string text = line + "\n";
        if (::write(child_.in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "";
        std::string out;
        const auto end = Clock::now() + std::chrono::seconds(20);
        // The loop ends only on a blank line. For example, "{'SW': '9000'}\n\n" ends with "\n\n"
        // and is returned whole, while a lone "\n" keeps it waiting.
        while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
            pollfd p{child_.out, POLLIN, 0};
            // Each poll waits at most 200 ms, so the 20 s deadline is checked at least that often.
            // A poll error gives up at once.
            if (Clock::now() > end || ::poll(&p, 1, 200) < 0) return "";
            // POLLHUP counts as readable so that a closed pipe reaches read(), which then returns
            // 0 and ends the call with "".
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(child_.out, buf, sizeof buf);
            if (n <= 0) return "";
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    /// Waits up to 20 s for the end of the process: its exit status, or -1 (still running,
    /// killed by a signal).
    int wait() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        // Checks every 20 ms without blocking. A process that ended by a signal gives -1, the same
        // value as a timeout.
        while (::waitpid(child_.pid, &status, WNOHANG) == 0) {
            if (Clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Marks the child as reaped so that the destructor does not signal or wait on the pid
        // again.
        child_.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        ::kill(child_.pid, SIGKILL);
        wait();
    }
    /// Ends the input; the back end leaves its loop.
    void close_input() {
        ::close(child_.in);
        child_.in = -1;
    }

private:
    // Holds the pid and the two pipe ends that run() and close_input() use.
    qz::testing::Child child_;
};

class BackendState : public ::testing::Test {
protected:
    void SetUp() override {
        // When the skip happens here, dir_ stays empty, and TearDown relies on that to do nothing.
        if (!fs::exists(QZ_BACKEND_PATH)) GTEST_SKIP() << "the back end is not built";
        // The pid and the test name keep concurrent runs and separate tests out of each other's
        // folders. remove_all clears anything left over from an earlier run.
        dir_ = fs::temp_directory_path() /
               ("qz-backend-state-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = dir_ / "state.json";
        // The error file sits outside dir_, so tests that wipe, rename or swap dir_ for a link do
        // not lose it.
        err_ = fs::temp_directory_path() / (dir_.filename().string() + ".err");
    }
    void TearDown() override {
        if (dir_.empty()) return;
        // Also removes the ".away" sibling that some tests leave behind when they fail partway
        // through moving files.
        fs::remove_all(away());
        fs::remove_all(dir_);
        fs::remove(err_);
    }
    // Starts the back end on this test's state file. env carries extra "NAME=value" entries such
    // as the control FIFO.
    std::unique_ptr<Backend> start(const std::vector<std::string>& env = {}) {
        return std::make_unique<Backend>(std::vector<std::string>{"--simulate", state_.string()},
                                         env, err_);
    }
    std::string errors() const { return read_file(err_); }
    fs::path away() const { return dir_.string() + ".away"; }
    fs::path dir_, state_, err_;
};

// The full answer to a command that succeeds, including the blank line that run() waits for.
const char* kOk = "{'SW': '9000'}\n\n";

TEST_F(BackendState, StartUpRefusesWhatItCannotServeSafely) {
    // A state file that is valid JSON but has one field of the wrong type. The counter is a
    // string, and the error message must name that exact field path.
    const std::string good_otp =
        R"({"profile": {"name": "full"}, "applets": {"otp": {"slots": [{"slot": 0, "default": null,)"
        R"( "credentials": [{"name": "6131", "type": 16, "hash": 1, "secret": "3132", "counter": "x"}]}]}}})";
    struct Case {
        const char* name;
        std::function<void(const fs::path& state, const fs::path& fifo)> make;
        bool control;      // with a control FIFO
        const char* says;  // on standard error
    };
    const Case cases[] = {
        {"malformed", [](const fs::path& s, const fs::path&) { std::ofstream(s) << "{not json"; },
         false, "is not valid JSON"},
        {"wrong field type",
         [&](const fs::path& s, const fs::path&) { std::ofstream(s) << good_otp; }, false,
         "credentials[0].counter"},
        {"fifo as state", [](const fs::path& s, const fs::path&) { ::mkfifo(s.c_str(), 0600); },
         false, "is not a regular file"},
        {"control fifo others may write",
         [](const fs::path&, const fs::path& f) {
             ::mkfifo(f.c_str(), 0600);
             ::chmod(f.c_str(), 0666);
         },
         true, "is writable by other users"},
        {"control fifo of another user",
         [](const fs::path&, const fs::path& f) {
             ::mkfifo(f.c_str(), 0600);
             // Only root can give the FIFO to another uid. If chown fails, the FIFO is removed so
             // that the case still fails at start-up.
             if (::geteuid() == 0 && ::chown(f.c_str(), 65534, 65534) != 0) ::unlink(f.c_str());
         },
         true, "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path fifo = dir_ / "ctl";
        c.make(state_, fifo);
        // Without root the FIFO stays the caller's own, so there is nothing for this case to test
        // and it is skipped.
        if (c.control && ::geteuid() != 0 && std::string(c.says) == "belongs to another user")
            continue;
        // Uses symlink_status so that a FIFO at the state path counts as existing without being
        // opened. Only a regular file is read and compared afterwards.
        const bool had_state = fs::exists(fs::symlink_status(state_));
        const std::string before =
            had_state && fs::is_regular_file(state_) ? read_file(state_) : "";
        // Built directly rather than through start(), so that the control variable is passed only
        // in the FIFO cases.
        Backend b({"--simulate", state_.string()},
                  c.control ? std::vector<std::string>{"QZ_SIM_CONTROL=" + fifo.string()}
                            : std::vector<std::string>{},
                  err_);
        EXPECT_EQ(b.wait(), 1);
        const std::string err = errors();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // The message must name the path at fault: the FIFO in the control cases and the state
        // file otherwise.
        EXPECT_NE(err.find((c.control ? fifo : state_).string()), std::string::npos) << err;
        // A refused start-up must leave an existing state file exactly as it was.
        if (had_state && fs::is_regular_file(state_)) EXPECT_EQ(read_file(state_), before);
    }
}

TEST_F(BackendState, SecondBackEndOnTheSameStateFileIsRefused) {
    auto first = start();
    ASSERT_EQ(first->run("otp put -s 0 -k 3132 -a sha1 -t hotp -n 41"), kOk);
    // The second back end gets its own error file, because opening err_ truncates it and would
    // wipe the first back end's output.
    const fs::path first_err = err_;
    err_ = dir_.string() + ".err2";
    {
        // The inner scope destroys the second back end before the first one is used again.
        auto second = start();
        EXPECT_EQ(second->wait(), 1);
        EXPECT_NE(errors().find(state_.string() + " is in use by another process"),
                  std::string::npos)
            << errors();
    }
    fs::remove(err_);
    // Restores the first error file so that TearDown removes it.
    err_ = first_err;
    // The first one goes on serving, and its codes are its own.
    EXPECT_NE(first->run("otp list").find("'name': '41'"), std::string::npos);
    first->close_input();
    // Closing the input makes the back end leave its loop and exit with status 0.
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(BackendState, KilledBackEndLosesNothingItAcknowledged) {
    {
        auto b = start();
        for (const char* line : {"otp put -s 0 -k 3132 -a sha1 -t hotp -n 41",
                                 "otp put -s 1 -k 3132 -a sha1 -t hotp -n 42",
                                 "otp put -s 240 -k 3132 -a sha1 -t hotp -n 43"})
            ASSERT_EQ(b->run(line), kOk) << line;
        b->kill();
    }
    // A successful start here shows that the killed process left no lock behind. The list must
    // still hold all three acknowledged puts, including slot 240.
    auto b = start();  // the dead process's lock went with it
    const std::string list = b->run("otp list");
    for (const char* name : {"'41'", "'42'", "'43'"})
        EXPECT_NE(list.find(name), std::string::npos) << list;
    // Every entry in the folder must be the state file itself, so no temporary or lock file may
    // survive the kill.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path(), state_);
}

TEST_F(BackendState, CommandWhoseStateCannotBeSavedGetsAnErrorRecord) {
    auto b = start();
    ASSERT_EQ(b->run("otp put -s 0 -k 3132 -a sha1 -t hotp -n 41"), kOk);
    // The good file is kept aside so that it can be put back and checked after shutdown.
    fs::rename(state_, away());    // the state file's name taken by a folder:
    fs::create_directory(state_);  // no save can succeed now
    // The failed save is reported in the record stream as status 6581 with an INFO text, not by
    // ending the process.
    EXPECT_EQ(b->run("otp put -s 1 -k 3132 -a sha1 -t hotp -n 42"),
              "{'SW': '6581', 'INFO': 'Memory error.'}\n\n");
    const std::string list = b->run("otp list");
    EXPECT_NE(list.find("'41'"), std::string::npos) << list;
    // The rejected credential must not stay in memory either, because the list comes from the
    // running back end.
    EXPECT_EQ(list.find("'42'"), std::string::npos) << list;
    fs::remove(state_);
    fs::rename(away(), state_);
    b->close_input();
    EXPECT_EQ(b->wait(), 0);
    // After the file is restored and the back end exits normally, the file still lacks 42, so
    // shutdown does not save the rejected change either.
    EXPECT_EQ(read_file(state_).find("\"name\": \"42\""),
              std::string::npos);  // nor after a restart
}

TEST_F(BackendState, SavesStayInTheFolderItStartedIn) {
    auto b = start();
    ASSERT_EQ(b->run("otp put -s 0 -k 3132 -a sha1 -t hotp -n 41"), kOk);
    // The state's folder is swapped for a link to another folder while the back end runs.
    const fs::path elsewhere = dir_.string() + ".elsewhere";
    fs::create_directory(elsewhere);
    fs::rename(dir_, away());
    fs::create_directory_symlink(elsewhere, dir_);
    const std::string put = b->run("otp put -s 1 -k 3132 -a sha1 -t hotp -n 42");
    // Checked before the folders are restored, and the expectations run only after the restore, so
    // a failure still leaves a real dir_ for TearDown.
    const bool nothing_elsewhere = fs::is_empty(elsewhere);
    fs::remove(dir_);
    fs::rename(away(), dir_);
    fs::remove_all(elsewhere);
    EXPECT_EQ(put, kOk);
    EXPECT_TRUE(nothing_elsewhere);
    b->close_input();
    EXPECT_EQ(b->wait(), 0);
    // The save that was acknowledged during the swap landed in the original folder, which is now
    // back at dir_.
    EXPECT_NE(read_file(state_).find("\"name\": \"42\""), std::string::npos);
}

TEST_F(BackendState, ControlChannelErrorsStayOffTheRecordStream) {
    const fs::path fifo = dir_ / "ctl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto b = start({"QZ_SIM_CONTROL=" + fifo.string()});
    const std::string expected = b->run("device list");
    ASSERT_NE(expected.find("'SW': '9000'"), std::string::npos) << expected;
    // POSIX makes a non-blocking open for writing fail when no reader holds the FIFO, so success
    // shows that the back end has it open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A line that looks like a record, an overlong "unplug" (dropped, so the key stays),
    // then a line that still runs.
    const std::string lines =
        "plug {'SW': '9000', 'INFO': 'FAKE'}\nunplug" + std::string(5000, ' ') + "\nfault none\n";
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fd);
    // Compared with the first answer: the fake record never reaches standard output, and the
    // device list is unchanged.
    EXPECT_EQ(b->run("device list"), expected);
    b->close_input();
    EXPECT_EQ(b->wait(), 0);
    const std::string err = errors();
    // A control line the back end refuses is echoed on standard error with the "qz-sim: " prefix,
    // followed by the reason.
    EXPECT_NE(err.find("qz-sim: plug {'SW': '9000', 'INFO': 'FAKE'}: "), std::string::npos) << err;
    EXPECT_NE(err.find("control line longer than 4096 bytes dropped"), std::string::npos) << err;
}

}  // namespace
