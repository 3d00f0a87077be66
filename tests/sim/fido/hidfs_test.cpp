// qz-hidfs: the simulated key served as a hidraw-like FUSE node, reached through qzfido2's
// Linux backend and through raw file descriptors. Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid/linux.hpp"
#include "sim/state/profile.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Fixture for each test: a fresh temporary directory holding the mount point, plus a running
// qz-hidfs child that serves hidraw0 there and keeps its state in key.json in the same directory.
class HidFsNode : public ::testing::Test {
protected:
    // A skip here means the test body never runs, but TearDown still does, with pid_ at -1 and
    // dir_ empty. mkdtemp rewrites the XXXXXX in tmpl in place, so afterwards tmpl names the
    // directory it created.
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        char tmpl[] = "/tmp/qz-hidfs-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mnt_ = dir_ / "mnt";
        fs::create_directory(mnt_);
        start();
    }
    // The lazy unmount detaches any mount the server left behind, so remove_all does not walk into
    // a live FUSE tree. Removal errors are swallowed through ec, so cleanup never fails the test.
    void TearDown() override {
        if (pid_ > 0) stop();
        if (!dir_.empty()) {
            umount2(mnt_.c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    // Extra options go before the mount point and the state file, which are always the last two
    // arguments. The parent polls every 10 ms until the node exists. It fails if the child has
    // already exited (waitpid with WNOHANG returns nonzero) or if 10 s pass.
    void start(std::vector<std::string> options = {}) {
        std::vector<std::string> args{"qz-hidfs"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(mnt_.string());
        args.push_back((dir_ / "key.json").string());
        std::vector<char*> argv;
        // argv points into the strings held by args, so args must stay alive until execv. The
        // array is ended with nullptr, as execv requires.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(QZ_HIDFS_PATH, argv.data());
            // _exit rather than exit, so the forked copy of the test process runs no atexit
            // handlers; 127 marks a failed exec.
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(node())) {
            int status = 0;
            ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "qz-hidfs exited early";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "node did not appear";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGTERM, then a blocking wait. A clean shutdown must exit with status 0 and unmount, so the
    // node must be gone afterwards. Resetting pid_ to -1 keeps TearDown from stopping the server a
    // second time.
    void stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(fs::exists(node())) << "still mounted";
    }
    fs::path node() const { return mnt_ / "hidraw0"; }

    fs::path dir_, mnt_;
    // -1 whenever no server child is running.
    pid_t pid_ = -1;
};

/// Waits for one input report on `fd` (up to 5 s).
Bytes read_report(int fd) {
    // Gives an empty vector when no report arrives within 5000 ms or when poll fails. A failed
    // read also gives an empty vector; otherwise the buffer is trimmed to the bytes read, at most
    // 64.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    Bytes r(64);
    const ssize_t n = read(fd, r.data(), r.size());
    r.resize(n < 0 ? 0 : std::size_t(n));
    return r;
}

/// 0 when a process of this uid opens `path` for reading and writing, else the errno.
int open_as(uid_t uid, const fs::path& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The child drops to the group and user of that number before opening, so the result
        // reflects that identity; 255 means the switch failed. uid 0 stays root. The open file is
        // closed by _exit.
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(255);
        const int fd = open(path.c_str(), O_RDWR);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Byte 0 is report ID 0 and bytes 1–4 are the CTAPHID broadcast channel. Byte 5 is the INIT
// command (0x06 with the frame's high bit set), byte 7 is the payload length 8, and bytes 8–15 are
// the nonce, with `nonce` repeated eight times.
Bytes init_request(std::uint8_t nonce) {
    Bytes w(65, 0);
    w[1] = w[2] = w[3] = w[4] = 0xFF;
    w[5] = 0x86;
    w[7] = 8;
    std::fill(w.begin() + 8, w.begin() + 16, nonce);
    return w;
}

TEST_F(HidFsNode, LinuxBackendFindsTheKeyAndItsStatePersists) {
    // The glob restricts qzfido2's Linux enumeration to this mount, so exactly one descriptor is
    // expected, carrying the USB identity and names of the "full" profile.
    setenv(qzfido2::hid::os_linux::HIDRAW_GLOB_ENV, (mnt_.string() + "/hidraw*").c_str(), 1);
    const auto profile = qz::sim::profile_by_name("full");
    auto descriptors = qzfido2::hid::os_linux::list_descriptors();
    ASSERT_EQ(descriptors.size(), 1u);
    const auto& d = descriptors[0];
    EXPECT_EQ(d.path, node().string());
    EXPECT_EQ(d.vid, profile.vendor_id);
    EXPECT_EQ(d.pid, profile.product_id);
    EXPECT_EQ(d.report_size_in, 64u);
    EXPECT_EQ(d.report_size_out, 64u);
    EXPECT_EQ(d.serial_number, profile.usb_serial);
    EXPECT_EQ(d.product_name, profile.fido.manufacturer + " " + profile.fido.product);
    {
        // The block ends this device's lifetime before stop(), so no client connection is open
        // while the server shuts down.
        qzfido2::hid::CtapHidDevice dev(d, qzfido2::hid::os_linux::open_connection(d));
        const Bytes hello{'H', 'e', 'l', 'l', 'o'};
        EXPECT_EQ(dev.ping(hello), hello);
        qzfido2::ctap2::Ctap2 ctap(dev);
        EXPECT_TRUE(ctap.info().has_version("FIDO_2_1"));
        // clientPin is false before set_pin, since the fresh state file has no PIN.
        EXPECT_FALSE(ctap.info().option("clientPin"));
        qzfido2::ctap2::ClientPin(ctap).set_pin("1234");
    }
    stop();
    start();  // a new server on the same state file: the PIN is still there
    qzfido2::hid::CtapHidDevice dev(d, qzfido2::hid::os_linux::open_connection(d));
    qzfido2::ctap2::Ctap2 ctap(dev);
    EXPECT_TRUE(ctap.info().option("clientPin"));
    // A 32-byte token shows that the new server accepted the PIN stored by the old one.
    EXPECT_EQ(qzfido2::ctap2::ClientPin(ctap).get_pin_token("1234").size(), 32u);
    unsetenv(qzfido2::hid::os_linux::HIDRAW_GLOB_ENV);
}

TEST_F(HidFsNode, OnlyItsUserOpensTheNode) {
    stop();
    // mkdtemp creates the directory as 0700. Adding exec for group and others lets other uids
    // traverse to the mount point without listing the directory; without it, open_as(65534) would
    // fail at the directory rather than at the node.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path card = dir_ / "card.sock";
    start({"--user", "65534", "--card-socket", card.string()});
    struct stat st {};
    ASSERT_EQ(stat(node().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // Masking with 07777 also keeps the setuid, setgid and sticky bits, so exactly 0600 is
    // required.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(card.c_str(), &st), 0);  // the card side: the serving user's (root's pcscd)
    // Only the group and other bits are checked, and they must all be clear; the owner bits may be
    // anything.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(open_as(65534, node()), 0);
    EXPECT_EQ(open_as(4242, node()), EACCES);
    EXPECT_EQ(open_as(0, node()), EACCES);  // root passes the mode, not the server's check
}

TEST_F(HidFsNode, BehavesLikeAHidrawNode) {
    // a is nonblocking and b is blocking; both stay open together for the whole test.
    const int a = open(node().c_str(), O_RDWR | O_NONBLOCK);
    const int b = open(node().c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Nothing to read yet: EAGAIN without blocking, poll times out.
    std::uint8_t buf[64];
    EXPECT_EQ(read(a, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    pollfd p{a, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20), 0);
    // Every open file sees every input report.
    const Bytes w = init_request(0x5A);
    // 65 bytes are written: the report ID byte plus a 64-byte report. Input reports come back as
    // 64 bytes with no report ID.
    ASSERT_EQ(write(a, w.data(), w.size()), 65);
    const Bytes ra = read_report(a), rb = read_report(b);
    ASSERT_EQ(ra.size(), 64u);
    EXPECT_EQ(ra, rb);
    // In the INIT answer, bytes 0–3 are the channel, byte 4 is the command and bytes 5–6 are the
    // length, so bytes 7–14 are the echoed nonce.
    EXPECT_EQ(Bytes(ra.begin() + 7, ra.begin() + 15), Bytes(8, 0x5A));
    // A reader blocked on a descriptor does not hold up a writer on the same descriptor.
    Bytes got;
    // The thread blocks in read on b. The 50 ms sleep lets it get there before the write on the
    // same descriptor. If that write waited for the read, the read would never get an answer and
    // join would hang.
    std::thread reader([&] {
        got.resize(64);
        got.resize(std::size_t(std::max<ssize_t>(0, read(b, got.data(), 64))));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Bytes w2 = init_request(0x33);
    ASSERT_EQ(write(b, w2.data(), w2.size()), 65);
    reader.join();
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(Bytes(got.begin() + 7, got.begin() + 15), Bytes(8, 0x33));
    // Report ID other than 0 is refused; the report descriptor is a FIDO one.
    Bytes bad = w;
    // Report ID 1 in the first byte; the write fails with EINVAL.
    bad[0] = 1;
    EXPECT_EQ(write(a, bad.data(), bad.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    int size = 0;
    ASSERT_EQ(ioctl(a, HIDIOCGRDESCSIZE, &size), 0);
    hidraw_report_descriptor desc{};
    // HIDIOCGRDESC reads desc.size bytes, so the size fetched just before is set first. The
    // descriptor the node returns must parse to 64-byte input and output reports.
    desc.size = std::uint32_t(size);
    ASSERT_EQ(ioctl(a, HIDIOCGRDESC, &desc), 0);
    EXPECT_EQ(desc.size, std::uint32_t(size));
    const auto sizes = qzfido2::hid::parse_report_descriptor(std::span(desc.value, desc.size));
    EXPECT_EQ(sizes.input, 64u);
    EXPECT_EQ(sizes.output, 64u);
    close(a);
    close(b);
}

}  // namespace
