// The real screen adapter on libX11 and RandR (see screen_x11.hpp).
#include "utils/platform/screen_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "utils/codec/secret_bytes.hpp"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/platform/lazy_library.hpp"

namespace qz::port {
namespace {

/// libX11 and libXrandr, opened at the first capture: start-up pays for neither.
struct X11Api {
    decltype(&::XOpenDisplay) OpenDisplay = nullptr;                      ///< libX11
    decltype(&::XCloseDisplay) CloseDisplay = nullptr;                    ///< libX11
    decltype(&::XGetImage) GetImage = nullptr;                            ///< libX11
    decltype(&::XSetErrorHandler) SetErrorHandler = nullptr;              ///< libX11
    decltype(&::XSetIOErrorHandler) SetIOErrorHandler = nullptr;          ///< libX11
    decltype(&::XSetIOErrorExitHandler) SetIOErrorExitHandler = nullptr;  ///< libX11
    decltype(&::XRRQueryExtension) RRQueryExtension = nullptr;            ///< libXrandr
    decltype(&::XRRQueryVersion) RRQueryVersion = nullptr;                ///< libXrandr
    decltype(&::XRRGetMonitors) RRGetMonitors = nullptr;                  ///< libXrandr
    decltype(&::XRRFreeMonitors) RRFreeMonitors = nullptr;                ///< libXrandr
    bool ok = false;     ///< every libX11 function was found
    bool randr = false;  ///< every libXrandr function was found (else: the whole screen)
};

const X11Api& x11() {
    static const X11Api api = [] {
        static LazyLibrary xlib("libX11.so.6"), xrandr("libXrandr.so.2");
        X11Api a;
        a.OpenDisplay = xlib.get<decltype(a.OpenDisplay)>("XOpenDisplay");
        a.CloseDisplay = xlib.get<decltype(a.CloseDisplay)>("XCloseDisplay");
        a.GetImage = xlib.get<decltype(a.GetImage)>("XGetImage");
        a.SetErrorHandler = xlib.get<decltype(a.SetErrorHandler)>("XSetErrorHandler");
        a.SetIOErrorHandler = xlib.get<decltype(a.SetIOErrorHandler)>("XSetIOErrorHandler");
        a.SetIOErrorExitHandler =
            xlib.get<decltype(a.SetIOErrorExitHandler)>("XSetIOErrorExitHandler");
        a.RRQueryExtension = xrandr.get<decltype(a.RRQueryExtension)>("XRRQueryExtension");
        a.RRQueryVersion = xrandr.get<decltype(a.RRQueryVersion)>("XRRQueryVersion");
        a.RRGetMonitors = xrandr.get<decltype(a.RRGetMonitors)>("XRRGetMonitors");
        a.RRFreeMonitors = xrandr.get<decltype(a.RRFreeMonitors)>("XRRFreeMonitors");
        a.ok = a.OpenDisplay && a.CloseDisplay && a.GetImage && a.SetErrorHandler &&
               a.SetIOErrorHandler && a.SetIOErrorExitHandler;
        a.randr = a.RRQueryExtension && a.RRQueryVersion && a.RRGetMonitors && a.RRFreeMonitors;
        return a;
    }();
    return api;
}

/// One colour channel of a pixel value: where its bits are and how to scale them to 8.
struct Channel {
    unsigned long mask = 0;  ///< the channel's bits
    int shift = 0;           ///< position of its lowest bit
    int bits = 0;            ///< number of bits
    unsigned long max = 1;   ///< largest channel value
};

Channel channel(unsigned long mask) {
    Channel c;
    c.mask = mask;
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    c.max = c.bits >= 64 ? ~0ul : (1ul << c.bits) - 1;
    return c;
}

inline unsigned to8(unsigned long pixel, const Channel& c) {
    const unsigned long v = (pixel & c.mask) >> c.shift;
    if (c.bits >= 8) return unsigned(v >> (c.bits - 8));
    return unsigned((v * 255 + c.max / 2) / c.max);
}

inline unsigned long read_pixel(const std::uint8_t* p, int bytes, bool msb_first) {
    unsigned long v = 0;
    if (msb_first) {
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    } else {
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

/// The part of the root window to read: the RandR primary monitor, else the whole screen.
struct Area {
    int x = 0, y = 0;       ///< top-left corner on the root window
    unsigned w = 0, h = 0;  ///< size in pixels
};

/// Reads of the image are cut into strips of about this many bytes, so the server's
/// copy of the screen never sits in the process whole.
constexpr unsigned STRIP_BYTES = 1u << 20;

// Where a lost connection jumps to during a capture (Xlib's I/O-error handlers must not
// return), and the last protocol error reported while it runs.
thread_local std::jmp_buf* t_lost = nullptr;
thread_local int t_error = 0;

int on_error(Display*, XErrorEvent* e) {
    t_error = e->error_code ? e->error_code : -1;
    return 0;
}

int on_io_error(Display*) {
    if (t_lost) std::longjmp(*t_lost, 1);
    return 0;
}

void on_io_exit(Display*, void*) {
    if (t_lost) std::longjmp(*t_lost, 1);
}

/// Replaces Xlib's process-ending default handlers for the duration of one capture.
class HandlerScope {
public:
    HandlerScope()
        : error_(x11().SetErrorHandler(on_error)), io_(x11().SetIOErrorHandler(on_io_error)) {}
    ~HandlerScope() {
        x11().SetErrorHandler(error_);
        x11().SetIOErrorHandler(io_);
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    XErrorHandler error_;  ///< handler before the capture
    XIOErrorHandler io_;   ///< I/O-error handler before the capture
};

void destroy_wiped(XImage* volatile* strip) {
    XImage* im = *strip;
    *strip = nullptr;
    if (!im) return;
    if (im->data) qorvan::wipe(im->data, std::size_t(im->bytes_per_line) * unsigned(im->height));
    XDestroyImage(im);
}

Area primary_area(Display* dpy, Window root, unsigned width, unsigned height) {
    const Area whole{0, 0, width, height};
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!x11().randr) return whole;
    if (!x11().RRQueryExtension(dpy, &event_base, &error_base) ||
        !x11().RRQueryVersion(dpy, &major, &minor) || major * 100 + minor < 105)
        return whole;
    int n = 0;
    XRRMonitorInfo* monitors = x11().RRGetMonitors(dpy, root, True, &n);
    Area area = whole;
    for (int i = 0; monitors && i < n; ++i) {
        if (!monitors[i].primary) continue;
        const int x0 = std::max(0, monitors[i].x), y0 = std::max(0, monitors[i].y);
        const int x1 = std::min(int(width), monitors[i].x + monitors[i].width);
        const int y1 = std::min(int(height), monitors[i].y + monitors[i].height);
        if (x1 > x0 && y1 > y0) area = Area{x0, y0, unsigned(x1 - x0), unsigned(y1 - y0)};
        break;
    }
    if (monitors) x11().RRFreeMonitors(monitors);
    return area;
}

/// Called after each completed round trip of a capture.
using Progress = void (*)(int fd);

/// Reads the primary screen into `image`; returns what failed, or nullptr. `strip`
/// holds the XImage being converted, so that a lost connection can still wipe it.
/// `progress(report_fd)` follows the monitor query and every strip.
const char* read_screen(Display* dpy, GreyImage& image, XImage* volatile* strip, Progress progress,
                        int report_fd) {
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const Visual* visual = DefaultVisual(dpy, screen);
    if (visual->c_class != TrueColor && visual->c_class != DirectColor)
        return "the X display's visual has no colour masks";
    const Area a = primary_area(dpy, root, unsigned(DisplayWidth(dpy, screen)),
                                unsigned(DisplayHeight(dpy, screen)));
    progress(report_fd);
    if (a.w == 0 || a.h == 0) return "the X screen is empty";
    image.reset(a.w, a.h);
    const unsigned rows = std::max(1u, STRIP_BYTES / (a.w * 4));
    for (unsigned y = 0; y < a.h; y += rows) {
        const unsigned h = std::min(rows, a.h - y);
        t_error = 0;
        *strip = x11().GetImage(dpy, root, a.x, a.y + int(y), a.w, h, AllPlanes, ZPixmap);
        XImage* im = *strip;
        if (!im || t_error) {
            destroy_wiped(strip);
            return "the X server refused to give the screen's image";
        }
        const PixelFormat f{im->bits_per_pixel, im->byte_order == MSBFirst, im->red_mask,
                            im->green_mask, im->blue_mask};
        if (!convertible(f) || unsigned(im->width) < a.w || unsigned(im->height) < h) {
            destroy_wiped(strip);
            return "the X screen's pixel format is not supported";
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(im->data);
        for (unsigned r = 0; r < h; ++r)
            row_to_grey(data + std::size_t(r) * unsigned(im->bytes_per_line), a.w, f,
                        image.row(y + r));
        destroy_wiped(strip);
        progress(report_fd);
    }
    return nullptr;
}

/// One capture on an opened display; closes it (or abandons it when the connection is lost).
bool capture_from(Display* dpy, GreyImage& image, std::string& error, Progress progress,
                  int report_fd) {
    std::jmp_buf lost;
    XImage* volatile strip = nullptr;
    if (setjmp(lost) != 0) {
        t_lost = nullptr;
        destroy_wiped(&strip);
        image.clear();
        // Xlib cannot close a dead connection without calling the I/O-error handler
        // again: the socket is closed here and the Display structure is left behind.
        ::close(ConnectionNumber(dpy));
        error = "the connection to the X display was lost";
        return false;
    }
    t_lost = &lost;
    x11().SetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    const char* failure = read_screen(dpy, image, &strip, progress, report_fd);
    x11().CloseDisplay(dpy);
    t_lost = nullptr;
    if (!failure) return true;
    image.clear();
    error = failure;
    return false;
}

// The child's reports on the pipe: one kind byte, then what the kind carries.
constexpr char REPORT_PROGRESS = 'p';  ///< a round trip completed; nothing follows
constexpr char REPORT_IMAGE = 'i';     ///< width and height (4 bytes each), then the pixels
constexpr char REPORT_ERROR = 'e';     ///< length (4 bytes), then the reason's text
/// Longest reason text taken from the child.
constexpr std::uint32_t MAX_REASON = 512;

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

void report_progress(int fd) {
    if (!write_all(fd, &REPORT_PROGRESS, 1)) ::_exit(1);
}

void report_error(int fd, const std::string& reason) {
    const auto n = std::uint32_t(std::min<std::size_t>(reason.size(), MAX_REASON));
    if (!write_all(fd, &REPORT_ERROR, 1) || !write_all(fd, &n, sizeof n) ||
        !write_all(fd, reason.data(), n))
        ::_exit(1);
}

/// Closes every descriptor the child inherited but standard input, output, error and
/// `fd`: the parent's devices, sockets and lock stay the parent's alone.
void keep_only(int fd) {
    for (int other = 3; other < fd; ++other) ::close(other);
    if (::close_range(unsigned(fd) + 1, ~0u, 0) == 0) return;
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                           : 65536;
    for (rlim_t other = rlim_t(fd) + 1; other < top; ++other) ::close(int(other));
}

/// The child's whole life: capture, report, end without running the parent's exit
/// handlers or flushing its buffers. Only Xlib (loaded and bound before the fork) and
/// malloc run here.
[[noreturn]] void capture_in_child(int fd) {
    keep_only(fd);
    HandlerScope handlers;
    Display* dpy = x11().OpenDisplay(nullptr);
    if (!dpy) {
        const char* name = std::getenv("DISPLAY");
        report_error(fd, name && *name ? std::string("no X display could be opened at ") + name
                                       : std::string("no X display (DISPLAY is not set)"));
        ::_exit(0);
    }
    report_progress(fd);
    GreyImage image;
    std::string error;
    if (!capture_from(dpy, image, error, report_progress, fd)) {
        report_error(fd, error);
        ::_exit(0);
    }
    const std::uint32_t size[2] = {image.width(), image.height()};
    const bool sent = write_all(fd, &REPORT_IMAGE, 1) && write_all(fd, size, sizeof size) &&
                      write_all(fd, image.data(), image.size());
    image.clear();
    ::_exit(sent ? 0 : 1);
}

/// How a bounded read ended.
enum class Got { ALL, SILENCE, CLOSED };

/// Reads exactly `n` bytes from `fd`, waiting at most `limit` for each piece.
Got read_bounded(int fd, void* data, std::size_t n, std::chrono::milliseconds limit) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(limit.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return Got::SILENCE;
        const ssize_t got = r < 0 ? -1 : ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Got::CLOSED;
        p += got;
        n -= std::size_t(got);
    }
    return Got::ALL;
}

/// Takes the child's reports until its image or its reason arrives; false with `error`
/// set when it failed, fell silent for longer than `limit` or ended without a word.
bool receive(int fd, GreyImage& image, std::string& error, std::chrono::milliseconds limit) {
    const auto fail = [&](Got got) {
        image.clear();
        error = got == Got::SILENCE
                    ? "the X display did not answer within " + std::to_string(limit.count()) + " ms"
                    : std::string("the screen capture ended without a result");
        return false;
    };
    for (;;) {
        char kind = 0;
        if (const Got g = read_bounded(fd, &kind, 1, limit); g != Got::ALL) return fail(g);
        if (kind == REPORT_PROGRESS) continue;
        std::uint32_t head[2] = {0, 0};
        const std::size_t head_size = kind == REPORT_IMAGE ? sizeof head : sizeof head[0];
        if (const Got g = read_bounded(fd, head, head_size, limit); g != Got::ALL) return fail(g);
        if (kind == REPORT_ERROR && head[0] <= MAX_REASON) {
            std::string reason(head[0], '\0');
            if (const Got g = read_bounded(fd, reason.data(), reason.size(), limit); g != Got::ALL)
                return fail(g);
            error = reason;
            return false;
        }
        if (kind != REPORT_IMAGE || head[0] == 0 || head[1] == 0 || head[0] > 65535 ||
            head[1] > 65535)
            return fail(Got::CLOSED);
        image.reset(head[0], head[1]);
        if (const Got g = read_bounded(fd, image.row(0), image.size(), limit); g != Got::ALL)
            return fail(g);
        return true;
    }
}

}  // namespace

bool X11Screen::capture(GreyImage& image, std::string& error) {
    image.clear();
    if (!x11().ok) {
        error = "the X11 libraries (libX11.so.6, libXrandr.so.2) could not be loaded";
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("no pipe for the screen capture: ") + std::strerror(errno);
        return false;
    }
    // A pipe of 1 MiB (the usual most) takes the image in two or three writes instead of
    // thirty-odd 64 KiB rounds of the two processes waking each other.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        capture_in_child(fds[1]);
    }
    ::close(fds[1]);
    bool ok = false;
    if (child < 0)
        error = std::string("no process for the screen capture: ") + std::strerror(errno);
    else
        ok = receive(fds[0], image, error, round_trip_);
    ::close(fds[0]);
    if (child > 0) {
        ::kill(child, SIGKILL);  // done or stuck: either way it has nothing more to give
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }
    return ok;
}

bool convertible(const PixelFormat& f) {
    const bool size_ok = f.bits_per_pixel == 8 || f.bits_per_pixel == 16 ||
                         f.bits_per_pixel == 24 || f.bits_per_pixel == 32;
    return size_ok && f.red_mask && f.green_mask && f.blue_mask;
}

void row_to_grey(const std::uint8_t* row, unsigned width, const PixelFormat& f, std::uint8_t* out) {
    const int bytes = f.bits_per_pixel / 8;
    if (bytes == 4 && !f.msb_first && f.red_mask == 0xFF0000 && f.green_mask == 0xFF00 &&
        f.blue_mask == 0xFF) {
        // the usual 24-bit TrueColor layout: B, G, R, unused
        for (unsigned x = 0; x < width; ++x, row += 4)
            out[x] = std::uint8_t((77u * row[2] + 150u * row[1] + 29u * row[0] + 128) >> 8);
        return;
    }
    const Channel r = channel(f.red_mask), g = channel(f.green_mask), b = channel(f.blue_mask);
    for (unsigned x = 0; x < width; ++x, row += bytes) {
        const unsigned long px = read_pixel(row, bytes, f.msb_first);
        out[x] = std::uint8_t((77 * to8(px, r) + 150 * to8(px, g) + 29 * to8(px, b) + 128) >> 8);
    }
}

ScreenPort& x11_screen() {
    static X11Screen screen;
    return screen;
}

}  // namespace qz::port
