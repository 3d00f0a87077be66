// Test-only X11 helpers shared by the qr tests, the screen helper qz_xshow and the scan
// benchmark: a private Xvfb, grey pictures with QR codes drawn from qrencode's ASCII
// output, and putting a picture on the root window (as its background, so it stays
// after the helper's connection closes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz::testing {

/// A private Xvfb on the first free display number (-displayfd), stopped on destruction.
class Xvfb {
public:
    /// Starts Xvfb with one screen of `geometry` (WxHxDEPTH) and the `extra` arguments
    /// ("-extension", "MIT-SHM" leaves that out); throws when it does not come up.
    explicit Xvfb(const std::string& geometry = "1920x1080x24",
                  const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        // the arguments are made before the fork: the child only calls exec
        std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                         "-screen",   "0",          geometry,
                                         "-nolisten", "tcp",        "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            stop();
            throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
        }
        display_ = ":" + number;
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    /// The display name, e.g. ":3".
    const std::string& display() const { return display_; }
    /// The server's process.
    pid_t pid() const { return pid_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;       ///< the server process
    std::string display_;  ///< ":N"
};

/// A grey picture (0 black, 255 white), rows from the top.
struct Picture {
    unsigned width = 0;            ///< pixels per row
    unsigned height = 0;           ///< rows
    std::vector<std::uint8_t> px;  ///< width * height grey levels

    Picture(unsigned w, unsigned h, std::uint8_t level = 255)
        : width(w), height(h), px(std::size_t(w) * h, level) {}
    /// Fills a rectangle (clipped to the picture).
    void fill(unsigned x, unsigned y, unsigned w, unsigned h, std::uint8_t level) {
        for (unsigned r = y; r < y + h && r < height; ++r)
            for (unsigned c = x; c < x + w && c < width; ++c)
                px[std::size_t(r) * width + c] = level;
    }
};

/// The modules of a QR code from qrencode's ASCII output ("##" dark, "  " light per module).
inline std::vector<std::string> read_ascii_code(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) {
        std::string row;
        for (std::size_t i = 0; i < line.size(); i += 2) row += line[i] == '#' ? '#' : ' ';
        rows.push_back(row);
    }
    return rows;
}

/// Draws a code's modules at (x, y), each `scale` x `scale` pixels, light modules white.
inline void draw_code(Picture& pic, const std::vector<std::string>& rows, unsigned x, unsigned y,
                      unsigned scale) {
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            pic.fill(x + unsigned(c) * scale, y + unsigned(r) * scale, scale, scale,
                     rows[r][c] == '#' ? 0 : 255);
}

/// Writes a binary PGM file.
inline void write_pgm(const Picture& pic, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << pic.width << ' ' << pic.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pic.px.data()), std::streamsize(pic.px.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

/// Makes `pic` the background of the root window of `display` (TrueColor visuals of
/// 24 or 32 bits per pixel), drawn from the top-left corner.
inline void show_on_root(const std::string& display, const Picture& pic) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) throw std::runtime_error("cannot open display " + display);
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    Visual* visual = DefaultVisual(dpy, screen);
    const unsigned depth = unsigned(DefaultDepth(dpy, screen));
    auto* data = static_cast<char*>(std::malloc(std::size_t(pic.width) * pic.height * 4));
    XImage* im = XCreateImage(dpy, visual, depth, ZPixmap, 0, data, pic.width, pic.height, 32, 0);
    for (unsigned y = 0; y < pic.height; ++y)
        for (unsigned x = 0; x < pic.width; ++x) {
            const unsigned long g = pic.px[std::size_t(y) * pic.width + x];
            XPutPixel(im, int(x), int(y), (g << 16) | (g << 8) | g);
        }
    const Pixmap pm = XCreatePixmap(dpy, root, pic.width, pic.height, depth);
    const GC gc = XCreateGC(dpy, pm, 0, nullptr);
    XPutImage(dpy, pm, gc, im, 0, 0, 0, 0, pic.width, pic.height);
    XSetWindowBackgroundPixmap(dpy, root, pm);
    XClearWindow(dpy, root);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm);
    XDestroyImage(im);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

}  // namespace qz::testing
