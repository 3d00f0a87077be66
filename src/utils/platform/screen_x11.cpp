// The real screen adapter on libX11, RandR and MIT-SHM (see screen_x11.hpp).
#include "utils/platform/screen_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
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

/// libX11, libXrandr and libXext (MIT-SHM), opened at the first capture, before its child
/// is forked: start-up pays for none of them.
struct X11Api {
    decltype(&::XOpenDisplay) OpenDisplay = nullptr;                      ///< libX11
    decltype(&::XCloseDisplay) CloseDisplay = nullptr;                    ///< libX11
    decltype(&::XGetImage) GetImage = nullptr;                            ///< libX11
    decltype(&::XSync) Sync = nullptr;                                    ///< libX11
    decltype(&::XSetErrorHandler) SetErrorHandler = nullptr;              ///< libX11
    decltype(&::XSetIOErrorHandler) SetIOErrorHandler = nullptr;          ///< libX11
    decltype(&::XSetIOErrorExitHandler) SetIOErrorExitHandler = nullptr;  ///< libX11
    decltype(&::XRRQueryExtension) RRQueryExtension = nullptr;            ///< libXrandr
    decltype(&::XRRQueryVersion) RRQueryVersion = nullptr;                ///< libXrandr
    decltype(&::XRRGetMonitors) RRGetMonitors = nullptr;                  ///< libXrandr
    decltype(&::XRRFreeMonitors) RRFreeMonitors = nullptr;                ///< libXrandr
    decltype(&::XShmQueryExtension) ShmQueryExtension = nullptr;          ///< libXext
    decltype(&::XShmCreateImage) ShmCreateImage = nullptr;                ///< libXext
    decltype(&::XShmAttach) ShmAttach = nullptr;                          ///< libXext
    decltype(&::XShmDetach) ShmDetach = nullptr;                          ///< libXext
    decltype(&::XShmGetImage) ShmGetImage = nullptr;                      ///< libXext
    bool ok = false;     ///< every libX11 function was found
    bool randr = false;  ///< every libXrandr function was found (else: the whole screen)
    bool shm = false;    ///< every MIT-SHM function was found (else: XGetImage only)
};

const X11Api& x11() {
    static const X11Api api = [] {
        static LazyLibrary xlib("libX11.so.6"), xrandr("libXrandr.so.2"), xext("libXext.so.6");
        X11Api a;
        a.OpenDisplay = xlib.get<decltype(a.OpenDisplay)>("XOpenDisplay");
        a.CloseDisplay = xlib.get<decltype(a.CloseDisplay)>("XCloseDisplay");
        a.GetImage = xlib.get<decltype(a.GetImage)>("XGetImage");
        a.Sync = xlib.get<decltype(a.Sync)>("XSync");
        a.SetErrorHandler = xlib.get<decltype(a.SetErrorHandler)>("XSetErrorHandler");
        a.SetIOErrorHandler = xlib.get<decltype(a.SetIOErrorHandler)>("XSetIOErrorHandler");
        a.SetIOErrorExitHandler =
            xlib.get<decltype(a.SetIOErrorExitHandler)>("XSetIOErrorExitHandler");
        a.RRQueryExtension = xrandr.get<decltype(a.RRQueryExtension)>("XRRQueryExtension");
        a.RRQueryVersion = xrandr.get<decltype(a.RRQueryVersion)>("XRRQueryVersion");
        a.RRGetMonitors = xrandr.get<decltype(a.RRGetMonitors)>("XRRGetMonitors");
        a.RRFreeMonitors = xrandr.get<decltype(a.RRFreeMonitors)>("XRRFreeMonitors");
        a.ShmQueryExtension = xext.get<decltype(a.ShmQueryExtension)>("XShmQueryExtension");
        a.ShmCreateImage = xext.get<decltype(a.ShmCreateImage)>("XShmCreateImage");
        a.ShmAttach = xext.get<decltype(a.ShmAttach)>("XShmAttach");
        a.ShmDetach = xext.get<decltype(a.ShmDetach)>("XShmDetach");
        a.ShmGetImage = xext.get<decltype(a.ShmGetImage)>("XShmGetImage");
        a.ok = a.OpenDisplay && a.CloseDisplay && a.GetImage && a.Sync && a.SetErrorHandler &&
               a.SetIOErrorHandler && a.SetIOErrorExitHandler;
        a.randr = a.RRQueryExtension && a.RRQueryVersion && a.RRGetMonitors && a.RRFreeMonitors;
        a.shm =
            a.ShmQueryExtension && a.ShmCreateImage && a.ShmAttach && a.ShmDetach && a.ShmGetImage;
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

/// The kept segment: one strip of the server's pixels (MIT-SHM), then the grey image.
constexpr std::size_t GREY_AT = STRIP_BYTES;
/// The grey pixels the segment is first made for (a 3840x2160 screen): its pages are only
/// backed once written, so a smaller screen costs what it uses.
constexpr std::size_t FIRST_PIXELS = std::size_t(3840) * 2160;

/// What a capture's child is handed at the fork: the kept segment (none: `shmid` -1) and
/// whether it may ask for a larger one instead of sending the image through the pipe.
struct ChildPlan {
    int shmid = -1;                ///< the segment's id
    std::uint8_t* base = nullptr;  ///< where it is attached (the same in the child)
    std::size_t size = 0;          ///< its length
    bool may_grow = false;         ///< a screen that does not fit is reported, not piped
};

/// The child's report of a screen that the segment cannot hold (see read_screen).
const char* const TOO_SMALL = "the kept segment is too small";

/// Where the child's capture went.
struct ChildResult {
    bool shared = false;   ///< the grey image is in the segment (else in the child's own)
    bool mit_shm = false;  ///< every strip was written by the server into the segment
};

/// The strip area of the segment as the X server writes it (MIT-SHM).
struct ShmStrip {
    XShmSegmentInfo info{};   ///< the segment as the server knows it
    XImage* image = nullptr;  ///< the strip's layout; its pixels are the segment's
};

void drop(ShmStrip& s) {
    if (!s.image) return;
    s.image->data = nullptr;  // the segment's, not Xlib's
    XDestroyImage(s.image);
    s.image = nullptr;
}

/// Attaches the segment's strip area to the X server for strips of `w` x `rows` pixels;
/// false, with nothing attached, when there is no segment or no MIT-SHM, a strip would not
/// fit, or the server refuses the attach (a remote display, another user's server).
bool shm_attach(Display* dpy, int screen, unsigned w, unsigned rows, const ChildPlan& plan,
                ShmStrip& s) {
    if (!x11().shm || plan.shmid < 0 || plan.size < GREY_AT || !x11().ShmQueryExtension(dpy))
        return false;
    s.image =
        x11().ShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)),
                             ZPixmap, nullptr, &s.info, w, rows);
    if (!s.image || std::size_t(s.image->bytes_per_line) * rows > GREY_AT) {
        drop(s);
        return false;
    }
    s.info.shmid = plan.shmid;
    s.info.shmaddr = s.image->data = reinterpret_cast<char*>(plan.base);
    s.info.readOnly = False;
    t_error = 0;
    const bool attached = x11().ShmAttach(dpy, &s.info) && x11().Sync(dpy, False) && !t_error;
    if (!attached) drop(s);
    return attached;
}

void shm_detach(Display* dpy, ShmStrip& s) {
    if (!s.image) return;
    x11().ShmDetach(dpy, &s.info);
    drop(s);
}

/// Where the grey image of a `w` x `h` screen goes: the segment when it holds it; nullptr
/// when it does not and the parent may grow it; else `local` (sent through the pipe).
std::uint8_t* grey_target(const ChildPlan& plan, GreyImage& local, unsigned w, unsigned h) {
    if (plan.base && plan.size >= GREY_AT && plan.size - GREY_AT >= std::size_t(w) * h)
        return plan.base + GREY_AT;
    if (plan.may_grow) return nullptr;
    local.reset(w, h);
    return local.row(0);
}

/// The area report: the parent then knows what the child may write into the segment.
void report_area(int fd, const Area& a);

/// Reads the primary screen (into the segment or `local`, see grey_target); returns what
/// failed (TOO_SMALL: the segment cannot hold it), or nullptr. `strip` holds the XImage of
/// XGetImage being converted, so that a lost connection can still wipe it.
/// `progress(report_fd)` follows the monitor query and every strip.
const char* read_screen(Display* dpy, const ChildPlan& plan, GreyImage& local, ChildResult& result,
                        XImage* volatile* strip, Progress progress, int report_fd) {
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const Visual* visual = DefaultVisual(dpy, screen);
    if (visual->c_class != TrueColor && visual->c_class != DirectColor)
        return "the X display's visual has no colour masks";
    const Area a = primary_area(dpy, root, unsigned(DisplayWidth(dpy, screen)),
                                unsigned(DisplayHeight(dpy, screen)));
    progress(report_fd);
    if (a.w == 0 || a.h == 0) return "the X screen is empty";
    report_area(report_fd, a);
    std::uint8_t* const grey = grey_target(plan, local, a.w, a.h);
    if (!grey) return TOO_SMALL;
    result.shared = grey != local.data();
    const unsigned rows = std::max(1u, STRIP_BYTES / (a.w * 4));
    ShmStrip shm;
    result.mit_shm = shm_attach(dpy, screen, a.w, rows, plan, shm);
    for (unsigned y = 0; y < a.h; y += rows) {
        const unsigned h = std::min(rows, a.h - y);
        const XImage* im = nullptr;
        if (shm.image) {
            shm.image->height = int(h);
            t_error = 0;
            if (x11().ShmGetImage(dpy, root, shm.image, a.x, a.y + int(y), AllPlanes) && !t_error)
                im = shm.image;
            else {  // refused after all: this strip and the rest through XGetImage
                shm_detach(dpy, shm);
                result.mit_shm = false;
            }
        }
        if (!im) {
            t_error = 0;
            *strip = x11().GetImage(dpy, root, a.x, a.y + int(y), a.w, h, AllPlanes, ZPixmap);
            im = *strip;
            if (!im || t_error) {
                destroy_wiped(strip);
                return "the X server refused to give the screen's image";
            }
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
                        grey + std::size_t(y + r) * a.w);
        destroy_wiped(strip);
        progress(report_fd);
    }
    if (shm.image) {
        shm_detach(dpy, shm);
        x11().Sync(dpy, False);  // the server has let go: nothing writes there any more
        qorvan::wipe(plan.base, GREY_AT);
    }
    return nullptr;
}

/// One capture on an opened display; closes it (or abandons it when the connection is lost).
bool capture_from(Display* dpy, const ChildPlan& plan, GreyImage& local, ChildResult& result,
                  std::string& error, Progress progress, int report_fd) {
    std::jmp_buf lost;
    XImage* volatile strip = nullptr;
    if (setjmp(lost) != 0) {
        t_lost = nullptr;
        destroy_wiped(&strip);
        local.clear();
        // Xlib cannot close a dead connection without calling the I/O-error handler
        // again: the socket is closed here and the Display structure is left behind.
        ::close(ConnectionNumber(dpy));
        error = "the connection to the X display was lost";
        return false;
    }
    t_lost = &lost;
    x11().SetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    const char* failure = read_screen(dpy, plan, local, result, &strip, progress, report_fd);
    x11().CloseDisplay(dpy);  // waits until the server has let go of the segment
    t_lost = nullptr;
    if (!failure) return true;
    local.clear();
    error = failure;
    return false;
}

// The child's reports on the pipe: one kind byte, then what the kind carries.
constexpr char REPORT_PROGRESS = 'p';   ///< a round trip completed; nothing follows
constexpr char REPORT_AREA = 'a';       ///< width and height (4 bytes each) of the screen read
constexpr char REPORT_TOO_SMALL = 'n';  ///< the segment cannot hold that area; nothing follows
constexpr char REPORT_SHARED = 's';     ///< the grey image is in the segment; 1 byte: MIT-SHM used
constexpr char REPORT_IMAGE = 'i';      ///< width and height (4 bytes each), then the pixels
constexpr char REPORT_ERROR = 'e';      ///< length (4 bytes), then the reason's text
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

void report_area(int fd, const Area& a) {
    const std::uint32_t size[2] = {a.w, a.h};
    if (!write_all(fd, &REPORT_AREA, 1) || !write_all(fd, size, sizeof size)) ::_exit(1);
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
[[noreturn]] void capture_in_child(int fd, const ChildPlan& plan) {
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
    GreyImage local;
    ChildResult result;
    std::string error;
    if (!capture_from(dpy, plan, local, result, error, report_progress, fd)) {
        const bool sent = error == TOO_SMALL ? write_all(fd, &REPORT_TOO_SMALL, 1)
                                             : (report_error(fd, error), true);
        ::_exit(sent ? 0 : 1);
    }
    if (result.shared) {
        const char report[2] = {REPORT_SHARED, char(result.mit_shm)};
        ::_exit(write_all(fd, report, sizeof report) ? 0 : 1);
    }
    const std::uint32_t size[2] = {local.width(), local.height()};
    const bool sent = write_all(fd, &REPORT_IMAGE, 1) && write_all(fd, size, sizeof size) &&
                      write_all(fd, local.data(), local.size());
    local.clear();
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

/// What the parent learnt from one child.
struct Received {
    std::size_t pixels = 0;  ///< of the area the child reported (what it may have written)
    std::uint32_t width = 0, height = 0;  ///< of the image left in the segment
    CaptureRoute route;                   ///< how the image came
    bool too_small = false;               ///< the child asked for a larger segment
};

/// Takes the child's reports until its image (read into `image` from the pipe, or left in
/// the segment: `got.route.shared_memory`), its reason or its request for a larger
/// segment arrives; false with `error` set when it failed, fell silent for longer than
/// `limit` or ended without a word (and when it asked for more: `got.too_small`).
bool receive(int fd, const ChildPlan& plan, GreyImage& image, Received& got, std::string& error,
             std::chrono::milliseconds limit) {
    const auto fail = [&](Got g) {
        error = g == Got::SILENCE
                    ? "the X display did not answer within " + std::to_string(limit.count()) + " ms"
                    : std::string("the screen capture ended without a result");
        return false;
    };
    std::uint32_t area[2] = {0, 0};
    for (;;) {
        char kind = 0;
        if (const Got g = read_bounded(fd, &kind, 1, limit); g != Got::ALL) return fail(g);
        if (kind == REPORT_PROGRESS) continue;
        if (kind == REPORT_AREA) {
            if (const Got g = read_bounded(fd, area, sizeof area, limit); g != Got::ALL)
                return fail(g);
            if (area[0] == 0 || area[1] == 0 || area[0] > 65535 || area[1] > 65535)
                return fail(Got::CLOSED);
            got.pixels = std::size_t(area[0]) * area[1];
            continue;
        }
        if (kind == REPORT_TOO_SMALL && plan.may_grow && got.pixels) {
            got.too_small = true;
            return fail(Got::CLOSED);
        }
        if (kind == REPORT_SHARED) {
            char mit_shm = 0;
            if (const Got g = read_bounded(fd, &mit_shm, 1, limit); g != Got::ALL) return fail(g);
            if (!got.pixels || !plan.base || plan.size - GREY_AT < got.pixels)
                return fail(Got::CLOSED);
            got.width = area[0];
            got.height = area[1];
            got.route = CaptureRoute{true, mit_shm != 0};
            return true;  // the image is taken once the child is gone (see capture_once)
        }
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

bool SharedSegment::ensure(std::size_t bytes) {
    if (size_ >= bytes) return true;
    release();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return false;
    void* at = ::shmat(id, nullptr, 0);
    // Marked for removal at once: it lives while attached (here, in a capture's child, in
    // the X server) and can no longer be looked up.
    ::shmctl(id, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) return false;
    id_ = id;
    data_ = static_cast<std::uint8_t*>(at);
    size_ = bytes;
    return true;
}

void SharedSegment::release() {
    if (data_) ::shmdt(data_);
    id_ = -1;
    data_ = nullptr;
    size_ = 0;
}

X11Screen::Outcome X11Screen::capture_once(GreyImage& image, std::string& error, bool may_grow,
                                           std::size_t& needed) {
    ChildPlan plan;
    if (segment_.size() > GREY_AT)
        plan = ChildPlan{segment_.id(), segment_.data(), segment_.size(), may_grow};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("no pipe for the screen capture: ") + std::strerror(errno);
        return Outcome::FAILED;
    }
    // A pipe of 1 MiB (the usual most) takes an image sent through it in two or three
    // writes instead of thirty-odd 64 KiB rounds of the two processes waking each other.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        capture_in_child(fds[1], plan);
    }
    ::close(fds[1]);
    bool ok = false;
    Received got;
    if (child < 0)
        error = std::string("no process for the screen capture: ") + std::strerror(errno);
    else
        ok = receive(fds[0], plan, image, got, error, round_trip_);
    if (ok) {
        // The child ends right after its report: let it end by itself (a profiler that
        // runs it then writes its counts); the kill below is for one that does not.
        char more = 0;
        (void)read_bounded(fds[0], &more, 1, round_trip_);
    }
    ::close(fds[0]);
    if (child > 0) {
        ::kill(child, SIGKILL);  // done or stuck: either way it has nothing more to give
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }
    if (ok && got.route.shared_memory) {
        // Copied now that the child is gone: the writes of this process since the fork
        // take no copy-on-write page copies any more.
        image.reset(got.width, got.height);
        std::memcpy(image.row(0), plan.base + GREY_AT, got.pixels);
    }
    if (plan.base && got.pixels) {
        // The screen's pixels and grey levels leave no trace in the kept memory (after a
        // capture that worked, the child has wiped the server's pixels, and the grey image
        // is there only when it came that way). A server that got the segment and may
        // still be busy with it (a capture that failed or timed out) could write to it
        // later: that segment is given up.
        if (!ok)
            qorvan::wipe(plan.base, std::min(plan.size, GREY_AT + got.pixels));
        else if (got.route.shared_memory)
            qorvan::wipe(plan.base + GREY_AT, got.pixels);  // fits: checked on its report
        if (!ok && !got.too_small) segment_.release();
    }
    route_ = got.route;
    if (got.too_small) needed = GREY_AT + got.pixels;
    return ok ? Outcome::OK : got.too_small ? Outcome::NEEDS_MORE : Outcome::FAILED;
}

bool X11Screen::capture(GreyImage& image, std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    route_ = {};
    if (!x11().ok) {
        image.clear();
        error = "the X11 libraries (libX11.so.6, libXrandr.so.2) could not be loaded";
        return false;
    }
    if (shared_ && segment_.size() == 0) (void)segment_.ensure(GREY_AT + FIRST_PIXELS);
    std::size_t needed = 0;
    Outcome outcome = capture_once(image, error, segment_.size() > 0, needed);
    if (outcome == Outcome::NEEDS_MORE) {
        // a screen larger than the segment: once more with a segment that holds it (or,
        // when none can be made, through the pipe)
        (void)segment_.ensure(needed);
        outcome = capture_once(image, error, false, needed);
    }
    if (outcome != Outcome::OK) image.clear();
    return outcome == Outcome::OK;
}

CaptureRoute X11Screen::last_route() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return route_;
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
