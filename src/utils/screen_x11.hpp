// The real screen adapter: the primary screen of the X11 display named by DISPLAY, read
// with XGetImage from the root window and turned into grey levels through the visual's
// colour masks. Under a Wayland session only X11 (XWayland) windows are visible there;
// native Wayland windows come out black.
#pragma once

#include <cstdint>

#include "utils/ports.hpp"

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

/// The X11 adapter (one per process). Each capture opens its own connection and closes
/// it; Xlib's error and I/O-error handlers are replaced during the capture, so a failed
/// request or a lost display becomes a failed capture instead of ending the process.
ScreenPort& x11_screen();

}  // namespace qz::port
