// The key state file as an attacker and an unlucky user meet it: paths that are no
// regular file, unreadable and malformed files, a second server, planted temp names,
// saves that fail; and applications that are switched off.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim_test_util.hpp"

namespace qz::sim {
namespace {
using test::data_of;
using test::hex;
using test::sw_of;
using test::to_hex;
namespace fs = std::filesystem;

const char* kSelectOtp = "00A4040009D15600013283260101";
// PUT of HOTP credential "a1" (SHA-1, 6 digits, secret "12345678") into slot 0.
const char* kPutOtp = "0009000011530A0110063132333435363738"
                      "51026131";
const char* kListOtp = "00170000";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// Runs `body` in a child process as the user nobody; true when it returned true.
bool as_nobody(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {}
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class StateSafety : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qz-sim-safety-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "key.json").string();
    }
    void TearDown() override {
        fs::remove_all(away());
        fs::remove_all(dir_);
    }
    std::shared_ptr<SimKey> open(const std::string& path = "") {
        return SimKey::open(path.empty() ? path_ : path, profile_by_name("full"), nullptr, nullptr);
    }
    /// The error message of opening `path`, or "" when it opened.
    std::string open_error(const std::string& path = "") {
        try {
            open(path);
        } catch (const std::runtime_error& e) { return e.what(); }
        return "";
    }
    fs::path away() const { return dir_.string() + ".away"; }
    /// Takes the state file's name with a folder: no save can succeed until allow_saves().
    void block_saves() {
        fs::rename(path_, away());
        fs::create_directory(path_);
    }
    void allow_saves() {
        fs::remove(path_);
        fs::rename(away(), path_);
    }
    static unsigned put_otp(SimKey& key) {
        key.process(Channel::Ccid, hex(kSelectOtp));
        return sw_of(key.process(Channel::Ccid, hex(kPutOtp)));
    }
    static std::string list_otp(SimKey& key) {
        key.process(Channel::Ccid, hex(kSelectOtp));
        return to_hex(data_of(key.process(Channel::Ccid, hex(kListOtp))));
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(StateSafety, PathsThatAreNoRegularFileAreRefusedAndKept) {
    write_file((dir_ / "real.json").string(), "{}");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* says;
        fs::file_type kept;
    };
    const Case cases[] = {
        {"link", [&](const std::string& p) { fs::create_symlink(dir_ / "real.json", p); },
         "symbolic link", fs::file_type::symlink},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file", fs::file_type::fifo},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file",
         fs::file_type::directory},
        {"device",
         [](const std::string& p) {
             if (::geteuid() != 0) return;  // only root makes device nodes
             ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
         },
         "not a regular file", fs::file_type::character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = (dir_ / c.name).string();
        c.make(p);
        if (!fs::exists(fs::symlink_status(p))) continue;
        const std::string err = open_error(p);
        EXPECT_NE(err.find(p), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(fs::symlink_status(p).type(), c.kept);
    }
    EXPECT_EQ(read_file((dir_ / "real.json").string()), "{}");  // a link's target is untouched
}

TEST_F(StateSafety, UnreadableFileIsAnErrorNeverOverwritten) {
    {
        auto key = open();
        ASSERT_EQ(put_otp(*key), 0x9000u);
    }
    const std::string before = read_file(path_);
    ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
    if (::geteuid() == 0) {  // root reads anything: try it as another user
        fs::permissions(dir_, fs::perms::all);
        const std::string path = path_;
        EXPECT_TRUE(as_nobody([&] {
            try {
                SimKey::open(path, profile_by_name("full"), nullptr, nullptr);
            } catch (const std::runtime_error& e) {
                return std::string(e.what()).find("cannot read key state file " + path) !=
                       std::string::npos;
            }
            return false;
        }));
    } else {
        const std::string err = open_error();
        EXPECT_NE(err.find("cannot read key state file " + path_), std::string::npos) << err;
    }
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    EXPECT_EQ(read_file(path_), before);
}

// Takes a saved state, changes one field, and expects the whole file refused naming it.
TEST_F(StateSafety, FileMustParseAsAWholeWithItsFieldTypes) {
    {
        auto key = open();
        ASSERT_EQ(put_otp(*key), 0x9000u);
    }
    const nlohmann::json good = nlohmann::json::parse(read_file(path_));
    struct Case {
        const char* pointer;  // JSON pointer of the field to change
        nlohmann::json value;
        const char* named;  // the field the error must name
    };
    const Case cases[] = {
        {"/applets/otp/slots/0/credentials/0/counter", "x",
         "applets.otp.slots[0].credentials[0].counter"},
        {"/applets/otp/slots/0/credentials/0/touch", 1, "credentials[0].touch"},
        {"/applets/otp/slots/0/credentials/0/digits", 300, "credentials[0].digits"},
        {"/applets/otp/slots/0/credentials/0/secret", "12x4", "credentials[0].secret"},
        {"/applets/otp/slots", nlohmann::json::object(), "applets.otp.slots"},
        {"/applets/ndef/file", 5, "applets.ndef.file"},
        {"/applets/piv", nlohmann::json::array(), "applets.piv"},
        {"/interfaces", "112", "interfaces"},
        {"/fido_state", 1.5, "fido_state"},
        {"/app_states/otp", true, "app_states.otp"},
        {"/format", 2, "format"},
        {"/profile/vendor_id", -1, "profile.vendor_id"},
        {"/profile/applets", "otp", "profile.applets"},
        {"/fido2/pin_retries", "8", "fido2.pin_retries"},
        {"/fido2/credentials", nlohmann::json::object(), "fido2.credentials"},
        {"/fido2/wrapping_key", 7, "fido2.wrapping_key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        nlohmann::json bad = good;
        bad[nlohmann::json::json_pointer(c.pointer)] = c.value;
        const std::string text = bad.dump(1);
        write_file(path_, text);
        const std::string err = open_error();
        EXPECT_NE(err.find("key state file " + path_), std::string::npos) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_EQ(read_file(path_), text);
    }
}

TEST_F(StateSafety, OlderFilesWithoutNewerFieldsStillLoad) {
    // No format, interfaces, app states, FIDO state; a credential without digits, touch
    // and counter; no layout.
    write_file(path_, R"({"profile": {"name": "xr3"},
        "applets": {"otp": {"slots": [{"slot": 0, "default": null, "credentials": [
            {"name": "6131", "type": 16, "hash": 1, "secret": "3132333435363738"}]}]}}})");
    auto key = open();
    EXPECT_EQ(key->profile().name, "xr3");
    EXPECT_EQ(list_otp(*key), "5203116131");
}

TEST_F(StateSafety, OneServerPerStateFile) {
    auto first = open();
    for (int save = 0; save < 2; ++save) {  // the lock moves to each new file a save makes
        SCOPED_TRACE(save);
        const std::string err = open_error();
        EXPECT_NE(err.find("key state file " + path_ + " is in use by another process"),
                  std::string::npos)
            << err;
        ASSERT_EQ(put_otp(*first), 0x9000u);
    }
    first.reset();
    EXPECT_NO_THROW(open());
}

TEST_F(StateSafety, AnotherUserCannotBlockTheKeyWithALockFile) {
    // A shared folder: another user plants "<state>.lock" and holds a lock on it.
    fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const std::string lock = path_ + ".lock";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(hold[1]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);  // holds the lock until the parent is done
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 1);
    const std::string err = open_error();
    EXPECT_EQ(err, "");
    ::close(hold[1]);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], hold[0]}) ::close(fd);
}

TEST_F(StateSafety, SavesStayInTheFolderHeldFromTheStart) {
    auto key = open();
    const fs::path elsewhere = dir_.string() + ".elsewhere";
    fs::create_directory(elsewhere);
    // The folder on the path is swapped for a link to another folder while the key runs.
    fs::rename(dir_, away());
    fs::create_directory_symlink(elsewhere, dir_);
    const unsigned sw = put_otp(*key);
    const bool nothing_elsewhere = fs::is_empty(elsewhere);
    fs::remove(dir_);
    fs::rename(away(), dir_);
    fs::remove_all(elsewhere);
    EXPECT_EQ(sw, 0x9000u);
    EXPECT_TRUE(nothing_elsewhere);
    key.reset();
    EXPECT_EQ(list_otp(*open()), "5203116131");  // saved where it was held
}

TEST_F(StateSafety, SavesNeverWriteThroughPlantedNames) {
    auto key = open();
    const std::string victim = (dir_ / "victim").string();
    write_file(victim, "keep");
    // The names a save used to take: "<state>.tmp.<pid>", here a link to the victim.
    fs::create_symlink(victim, path_ + ".tmp." + std::to_string(::getpid()));
    ASSERT_EQ(put_otp(*key), 0x9000u);
    EXPECT_EQ(read_file(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    for (const auto& e : fs::directory_iterator(dir_))  // no temp file left behind
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(StateSafety, CommandThatCannotBeSavedFailsAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<unsigned(SimKey&)> command;
        std::function<bool(SimKey&)> unchanged;
    };
    const Case cases[] = {
        {"otp put", [](SimKey& k) { return put_otp(k); },
         [](SimKey& k) { return list_otp(k).empty(); }},
        {"piv off", [](SimKey& k) { return sw_of(k.process(Channel::Ccid, hex("00E101DB0100"))); },
         [](SimKey& k) { return k.app_state("piv") == 1; }},
        {"interface switch",
         [](SimKey& k) { return sw_of(k.process(Channel::Ccid, hex("80E1FF000140"))); },
         [](SimKey& k) {
             k.settle();
             return k.interface_mask() == iface::ALL;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        auto key = open();
        const std::string saved = read_file(path_);
        block_saves();
        EXPECT_EQ(c.command(*key), 0x6581u);
        EXPECT_TRUE(c.unchanged(*key));
        allow_saves();
        EXPECT_EQ(read_file(path_), saved);
        EXPECT_EQ(c.command(*key), 0x9000u);  // with the folder back it works
        EXPECT_FALSE(c.unchanged(*key));
    }
}

TEST_F(StateSafety, Ctap2ChangeThatCannotBeSavedFailsAndIsUndone) {
    class NoTransaction : public HandlerContext {
        void set_status(std::uint8_t) override {}
        bool cancelled() const override { return false; }
        bool wait_cancelled(std::chrono::milliseconds) override { return false; }
    } ctx;
    auto key = open();
    const Bytes wrapping = key->authenticator()->state().wrapping_key;
    block_saves();
    EXPECT_EQ(key->handle_cbor({0x07}, ctx), Bytes{0x7F});  // authenticatorReset
    EXPECT_EQ(key->authenticator()->state().wrapping_key, wrapping);
    allow_saves();
    EXPECT_EQ(key->handle_cbor({0x07}, ctx), Bytes{0x00});
    EXPECT_NE(key->authenticator()->state().wrapping_key, wrapping);
}

TEST(ApplicationsOff, AnApplicationThatIsOffIsNotServed) {
    struct Case {
        const char* app;
        const char* off;      // its state command
        const char* select;   // its SELECT, which works while off
        const char* command;  // a command of the application, refused while off
        unsigned command_sw;  // its answer while off
    };
    const Case cases[] = {
        // Each stays selectable for its state commands and refuses the rest.
        {"otp", "00E100DB0100", kSelectOtp, kListOtp, 0x6A82},
        {"ndef", "00E103DB0100", "00A4040007D2760000850101", "00A4000C02E103", 0x6A82},
        {"openpgp", "00E102DB0100", "00A4040006D27600012401", "00CA004F00", 0x6A82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        SimKey key(profile_by_name("full"), "", nullptr, nullptr);
        ASSERT_EQ(sw_of(key.process(Channel::Ccid, hex(c.select))), 0x9000u);
        ASSERT_EQ(sw_of(key.process(Channel::Ccid, hex(c.off))), 0x9000u);
        EXPECT_EQ(key.app_state(c.app), 0);
        EXPECT_EQ(sw_of(key.process(Channel::Ccid, hex(c.select))), 0x9000u);
        EXPECT_EQ(sw_of(key.process(Channel::Ccid, hex(c.command))), c.command_sw);
        // Switched back on through the selected application.
        EXPECT_EQ(to_hex(key.process(Channel::Ccid, hex("00E100CB00"))), "009000");
        std::string on = c.off;
        on.back() = '1';
        EXPECT_EQ(sw_of(key.process(Channel::Ccid, hex(on))), 0x9000u);
        EXPECT_EQ(sw_of(key.process(Channel::Ccid, hex(c.command))), 0x9000u);
    }
}

}  // namespace
}  // namespace qz::sim
