// The X11 screen adapter against a private Xvfb: what it reads from the root window, the
// RandR primary monitor, and that a missing or lost display only fails the capture.
#include <gtest/gtest.h>

// before the X11 headers, whose macros (None, Bool) clash with the record types
#include "qorvan/otp/qr_code.hpp"
#include "qorvan/front/record.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <cstdlib>
#include <memory>
#include <thread>

#include "utils/platform/screen_x11.hpp"
#include "x11_support.hpp"

namespace {

using qz::testing::Picture;
using qz::testing::Xvfb;

constexpr unsigned W = 320, H = 240;

/// Relays one X client connection to a real display and cuts it (both ways) once the
/// server has sent `cut_after` bytes: the display vanishes in the middle of a reply.
/// served() tells how many bytes the server sent (all of them when the cut never came).
class CuttingProxy {
public:
    CuttingProxy(const std::string& target, std::size_t cut_after) : cut_after_(cut_after) {
        for (int n = 150; n < 250 && listen_ < 0; ++n) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 ||
                ::stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0)
                continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(fd, 1) == 0) {
                listen_ = fd;
                path_ = path;
                display_ = ":" + std::to_string(n);
            } else {
                ::close(fd);
            }
        }
        if (listen_ < 0) throw std::runtime_error("no free display number for the proxy");
        target_ = "/tmp/.X11-unix/X" + target.substr(1);
        thread_ = std::thread([this] { relay(); });
    }
    ~CuttingProxy() {
        finish();
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    const std::string& display() const { return display_; }
    /// Waits for the relay to end; the server's bytes passed on.
    std::size_t served() {
        finish();
        return served_;
    }

private:
    void relay() {
        pollfd lp{listen_, POLLIN, 0};
        if (::poll(&lp, 1, 20000) <= 0) return;
        const int client = ::accept(listen_, nullptr, nullptr);
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", target_.c_str());
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::size_t from_server = 0;
            char buf[4096];
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (from_server<cut_after_&& ::poll(p, 2, 20000)> 0) {
                if (p[0].revents) {
                    const ssize_t n = ::read(client, buf, sizeof buf);
                    if (n <= 0 || ::write(server, buf, std::size_t(n)) != n) break;
                }
                if (p[1].revents) {
                    const ssize_t n =
                        ::read(server, buf, std::min(sizeof buf, cut_after_ - from_server));
                    if (n <= 0 || ::write(client, buf, std::size_t(n)) != n) break;
                    from_server += std::size_t(n);
                }
            }
            served_ = from_server;
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    std::size_t cut_after_;   ///< server bytes passed on before the cut
    std::size_t served_ = 0;  ///< server bytes passed on
    int listen_ = -1;         ///< the proxy's listening socket
    std::string path_;        ///< its path
    std::string display_;     ///< ":N" of the proxy
    std::string target_;      ///< socket path of the real display
    std::thread thread_;      ///< the relay
};

/// A display socket that never answers: it either accepts connections and stays silent,
/// or never accepts them (its queue is kept full, so a client's connect() waits).
/// hang_up() closes every connection it holds, which frees a client that waits on it.
class SilentDisplay {
public:
    explicit SilentDisplay(bool accepts) {
        ::mkdir("/tmp/.X11-unix", 01777);
        for (int n = 250; n < 350 && listen_ < 0; ++n) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 ||
                ::stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0)
                continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(fd, 0) == 0) {
                listen_ = fd;
                path_ = path;
                display_ = ":" + std::to_string(n);
                address_ = a;
            } else {
                ::close(fd);
            }
        }
        if (listen_ < 0) throw std::runtime_error("no free display number for the silent display");
        if (accepts) {
            thread_ = std::thread([this] {
                pollfd p{listen_, POLLIN, 0};
                while (!stop_ && ::poll(&p, 1, 50) >= 0)
                    if (p.revents & POLLIN) held_.push_back(::accept(listen_, nullptr, nullptr));
            });
        } else {
            // Fill the queue (a backlog of 0 takes one connection): the next connect() waits.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
            filler_ = fd;
        }
    }
    ~SilentDisplay() {
        hang_up();
        ::unlink(path_.c_str());
    }
    const std::string& display() const { return display_; }

    void hang_up() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        held_.clear();
        if (filler_ >= 0) ::close(filler_);
        filler_ = -1;
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }

private:
    int listen_ = -1;        ///< the listening socket
    int filler_ = -1;        ///< the connection that fills the queue (never accepts)
    sockaddr_un address_{};  ///< where it listens
    std::string path_;       ///< its path
    std::string display_;    ///< ":N"
    std::vector<int> held_;  ///< accepted, silent connections
    std::atomic<bool> stop_{false};
    std::thread thread_;  ///< the accepting loop
};

class QrX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string geometry = std::to_string(W) + "x" + std::to_string(H) + "x24";
        xvfb_ = std::make_unique<Xvfb>(geometry);
        plain_ =
            std::make_unique<Xvfb>(geometry, std::vector<std::string>{"-extension", "MIT-SHM"});
        tcp_ = std::make_unique<Xvfb>(geometry, std::vector<std::string>{"-listen", "tcp"});
    }
    static void TearDownTestSuite() {
        xvfb_.reset();
        plain_.reset();
        tcp_.reset();
    }
    void SetUp() override { ::setenv("DISPLAY", xvfb_->display().c_str(), 1); }

    /// A white screen with a black square at (10, 20) and a mid-grey band at the right half.
    static void show_test_picture(const std::string& display = xvfb_->display()) {
        Picture pic(W, H);
        pic.fill(10, 20, 30, 30, 0);
        pic.fill(W / 2, 100, W / 2, 10, 128);
        qz::testing::show_on_root(display, pic);
    }
    /// Whether `image` is the test picture.
    static void expect_test_picture(const qz::port::GreyImage& image, const std::string& what) {
        ASSERT_EQ(image.width(), W) << what;
        ASSERT_EQ(image.height(), H) << what;
        EXPECT_EQ(image.row(0)[0], 255) << what;
        EXPECT_EQ(image.row(20)[10], 0) << what;
        EXPECT_EQ(image.row(49)[39], 0) << what;
        EXPECT_EQ(image.row(50)[40], 255) << what;
        EXPECT_EQ(image.row(105)[W / 2], 128) << what;
        EXPECT_EQ(image.row(H - 1)[W - 1], 255) << what;
    }
    static bool all_zero(const qz::port::SharedSegment& segment) {
        return std::all_of(segment.data(), segment.data() + segment.size(),
                           [](std::uint8_t b) { return b == 0; });
    }

    static std::unique_ptr<Xvfb> xvfb_;   ///< with MIT-SHM
    static std::unique_ptr<Xvfb> plain_;  ///< without the extension
    static std::unique_ptr<Xvfb> tcp_;    ///< also on TCP, where it refuses the attach
};
std::unique_ptr<Xvfb> QrX11::xvfb_;
std::unique_ptr<Xvfb> QrX11::plain_;
std::unique_ptr<Xvfb> QrX11::tcp_;

TEST_F(QrX11, ReadsTheRootWindowInGrey) {
    show_test_picture();
    qz::port::GreyImage image;
    std::string error;
    ASSERT_TRUE(qz::port::x11_screen().capture(image, error)) << error;
    expect_test_picture(image, "process-wide adapter");
}

TEST_F(QrX11, SharedMemoryOrNotTheSamePixelsAndNothingLeftInTheKeptSegment) {
    struct Case {
        const char* what;     ///< the server
        std::string display;  ///< how the adapter reaches it
        bool shared;          ///< whether the adapter makes a segment
        bool mit_shm;         ///< whether the server writes into it
    };
    // Over TCP the server cannot tell who the client is: the 0600 segment is refused.
    const Case cases[] = {{"MIT-SHM", xvfb_->display(), true, true},
                          {"no MIT-SHM extension", plain_->display(), true, false},
                          {"attach refused", "localhost" + tcp_->display(), true, false},
                          {"no segment", xvfb_->display(), false, false}};
    for (const auto& c : cases) {
        show_test_picture(c.display);
        ::setenv("DISPLAY", c.display.c_str(), 1);
        qz::port::X11Screen screen(qz::port::X11Screen::DEFAULT_ROUND_TRIP, c.shared);
        for (int scan = 0; scan < 2; ++scan) {  // the second one in the kept segment
            qz::port::GreyImage image;
            std::string error;
            ASSERT_TRUE(screen.capture(image, error)) << c.what << ": " << error;
            expect_test_picture(image, c.what);
            EXPECT_EQ(screen.last_route().shared_memory, c.shared) << c.what;
            EXPECT_EQ(screen.last_route().mit_shm, c.mit_shm) << c.what;
            ASSERT_EQ(screen.segment().size() > 0, c.shared) << c.what;
            EXPECT_TRUE(all_zero(screen.segment())) << c.what << ": screen left in the segment";
        }
    }
}

TEST_F(QrX11, AScreenLargerOrSmallerThanTheKeptSegment) {
    // Larger than the segment is first made for (a 3840x2160 screen): it grows.
    constexpr unsigned BW = 4000, BH = 2200;
    Xvfb big(std::to_string(BW) + "x" + std::to_string(BH) + "x24");
    Picture pic(BW, BH);
    pic.fill(BW - 100, BH - 100, 50, 50, 0);
    qz::testing::show_on_root(big.display(), pic);
    show_test_picture();
    qz::port::X11Screen screen;
    for (const bool large : {false, true, false}) {
        ::setenv("DISPLAY", (large ? big : *xvfb_).display().c_str(), 1);
        qz::port::GreyImage image;
        std::string error;
        ASSERT_TRUE(screen.capture(image, error)) << error;
        EXPECT_TRUE(screen.last_route().shared_memory) << large;
        EXPECT_TRUE(screen.last_route().mit_shm) << large;
        if (!large) {
            expect_test_picture(image, "small after large");
            continue;
        }
        ASSERT_EQ(image.width(), BW);
        ASSERT_EQ(image.height(), BH);
        EXPECT_EQ(image.row(20)[10], 255);
        EXPECT_EQ(image.row(BH - 100)[BW - 100], 0);
        EXPECT_EQ(image.row(BH - 51)[BW - 51], 0);
        EXPECT_EQ(image.row(BH - 1)[BW - 1], 255);
        EXPECT_GE(screen.segment().size(), std::size_t(BW) * BH);
    }
}

TEST_F(QrX11, OnlyThePrimaryMonitorWhenOneIsFlagged) {
    show_test_picture();
    Display* dpy = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_TRUE(dpy);
    const Window root = DefaultRootWindow(dpy);
    XRRMonitorInfo* mon = XRRAllocateMonitor(dpy, 0);
    mon->name = XInternAtom(dpy, "QZ-RIGHT", False);
    mon->primary = True;
    mon->x = int(W / 2);
    mon->y = 0;
    mon->width = int(W / 2);
    mon->height = int(H);
    XRRSetMonitor(dpy, root, mon);
    XSync(dpy, False);

    qz::port::GreyImage image;
    std::string error;
    const bool ok = qz::port::x11_screen().capture(image, error);

    XRRDeleteMonitor(dpy, root, mon->name);
    XFree(mon);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(image.width(), W / 2);
    EXPECT_EQ(image.height(), H);
    EXPECT_EQ(image.row(20)[10], 255);  // the black square is on the other half
    EXPECT_EQ(image.row(105)[0], 128);
}

TEST_F(QrX11, NoDisplayIsAFailedCapture) {
    qz::port::GreyImage image;
    std::string error;
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(qz::port::x11_screen().capture(image, error));
    EXPECT_EQ(error, "no X display (DISPLAY is not set)");
    ::setenv("DISPLAY", ":4999", 1);
    EXPECT_FALSE(qz::port::x11_screen().capture(image, error));
    EXPECT_EQ(error, "no X display could be opened at :4999");
    EXPECT_EQ(image.size(), 0u);
}

TEST_F(QrX11, DisplayLostInTheMiddleOfTheImage) {
    // Through XGetImage the cut falls in the first strip's pixels; with MIT-SHM in the
    // reply to the strip's request (the last reply but the closing one).
    for (const bool mit_shm : {false, true}) {
        const std::string target = (mit_shm ? xvfb_ : plain_)->display();
        show_test_picture(target);
        qz::port::X11Screen screen;
        qz::port::GreyImage image;
        std::string error;
        std::size_t cut = 64 * 1024;
        if (mit_shm) {
            CuttingProxy whole(target, SIZE_MAX);
            ::setenv("DISPLAY", whole.display().c_str(), 1);
            ASSERT_TRUE(screen.capture(image, error)) << error;
            ASSERT_TRUE(screen.last_route().mit_shm);
            cut = whole.served() - 48;
        }
        {
            CuttingProxy proxy(target, cut);
            ::setenv("DISPLAY", proxy.display().c_str(), 1);
            EXPECT_FALSE(screen.capture(image, error)) << mit_shm;
            EXPECT_EQ(error, "the connection to the X display was lost") << mit_shm;
            EXPECT_EQ(image.size(), 0u);
            // a server that had the segment may still write to it: it is given up
            EXPECT_EQ(screen.segment().size(), 0u) << mit_shm;
        }
        // The process goes on, and so do later captures.
        ::setenv("DISPLAY", target.c_str(), 1);
        EXPECT_TRUE(screen.capture(image, error)) << error;
        EXPECT_EQ(image.width(), W);
    }
}

}  // namespace

namespace {

TEST_F(QrX11, ADisplayThatNeverAnswersFailsTheScanWithinItsBound) {
    using namespace std::chrono_literals;
    for (const bool accepts : {true, false}) {
        SilentDisplay silent(accepts);
        ::setenv("DISPLAY", silent.display().c_str(), 1);
        qz::port::X11Screen screen(300ms);
        auto scan =
            std::async(std::launch::async, [&] { return qorvan::repr(qorvan::qr::scan(&screen)); });
        const bool in_time = scan.wait_for(10s) == std::future_status::ready;
        silent.hang_up();  // frees a capture that has no bound
        EXPECT_TRUE(in_time) << (accepts ? "set-up" : "connect") << " waited past the bound";
        EXPECT_EQ(scan.get(),
                  "{'SW': '80900000', 'INFO': 'Screen capture failed: the X display did not "
                  "answer within 300 ms', 'DATA': ''}")
            << (accepts ? "accepts" : "never accepts");
    }
    // The display that does answer is still read.
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    qz::port::GreyImage image;
    std::string error;
    EXPECT_TRUE(qz::port::X11Screen(300ms).capture(image, error)) << error;
}

}  // namespace
