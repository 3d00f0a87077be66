// The real screen adapter: the primary screen of the X11 display named by DISPLAY, read
// with XGetImage from the root window and turned into grey levels through the visual's
// colour masks. Under a Wayland session only X11 (XWayland) windows are visible there;
// native Wayland windows come out black.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/platform/ports.hpp"

namespace qz::port {

/// How the pixels of one XImage row are packed (TrueColor and DirectColor visuals).
struct PixelFormat {
    int bits_per_pixel = 32;            ///< 8, 16, 24 or 32
    bool msb_first = false;             ///< byte order of a pixel (XImage byte_order == MSBFirst)
    unsigned long red_mask = 0xFF0000;  ///< bits of red in a pixel value
    unsigned long green_mask = 0xFF00;  ///< bits of green
    unsigned long blue_mask = 0xFF;     ///< bits of blue
};

/// True when `f` can be converted by row_to_grey (a supported size, non-empty masks).
bool convertible(const PixelFormat& f);

/// Converts `width` packed pixels of one row to grey levels (ITU-R BT.601 weights).
void row_to_grey(const std::uint8_t* row, unsigned width, const PixelFormat& f, std::uint8_t* out);

/// The X11 adapter. Each capture runs in a child process of its own (forked, with the X11
/// libraries already loaded) that opens the display, reads the screen and sends the grey
/// image back through a pipe. Xlib waits for the server without any time limit; the child
/// is what can be bounded: it reports after the connection is set up and after every
/// round trip, and when `round_trip` passes without such a report the child is killed and
/// the capture fails ("the X display did not answer within N ms"), so a display that
/// accepts and never answers, or never accepts, cannot hang the back end. Inside the
/// child Xlib's error and I/O-error handlers are replaced, so a failed request or a lost
/// display becomes a failed capture with its reason.
class X11Screen : public ScreenPort {
public:
    /// Longest wait for the connection's set-up or for any one round trip by default.
    static constexpr std::chrono::milliseconds DEFAULT_ROUND_TRIP{5000};

    explicit X11Screen(std::chrono::milliseconds round_trip = DEFAULT_ROUND_TRIP)
        : round_trip_(round_trip) {}
    bool capture(GreyImage& image, std::string& error) override;

private:
    std::chrono::milliseconds round_trip_;  ///< longest silence of the capture's child
};

/// The process-wide X11 adapter (default bound).
ScreenPort& x11_screen();

}  // namespace qz::port
