// The real screen adapter: the primary screen of the X11 display named by DISPLAY, read
// with XGetImage from the root window and turned into grey levels through the visual's
// colour masks. Under a Wayland session only X11 (XWayland) windows are visible there;
// native Wayland windows come out black.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

/// Memory this process shares with its capture children and, through MIT-SHM, with the X
/// server: one System V segment made IPC_PRIVATE with mode 0600 and marked for removal as
/// soon as this process has attached it, so no other process can look it up, another
/// user's cannot attach it, and it goes with the last process that has it attached. Its
/// pages are only backed once written.
class SharedSegment {
public:
    SharedSegment() = default;
    ~SharedSegment() { release(); }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    /// Makes the segment at least `bytes` long (a new one replaces a shorter one); false
    /// when none can be made, and then there is none.
    bool ensure(std::size_t bytes);
    /// Detaches the segment (its owner wipes what it wrote there first).
    void release();
    int id() const { return id_; }                ///< shmid, -1 when there is none
    std::uint8_t* data() const { return data_; }  ///< where it is attached here
    std::size_t size() const { return size_; }    ///< its length in bytes

private:
    int id_ = -1;                   ///< the segment's id
    std::uint8_t* data_ = nullptr;  ///< its address in this process
    std::size_t size_ = 0;          ///< its length
};

/// How the pixels of the last capture travelled (for tests and benchmarks).
struct CaptureRoute {
    bool shared_memory = false;  ///< the child left the grey image in the kept segment (else: pipe)
    bool mit_shm = false;  ///< the X server wrote the screen there too (MIT-SHM; else XGetImage)
};

/// The X11 adapter. Each capture runs in a child process of its own (forked, with the X11
/// libraries already loaded) that opens the display, reads the screen and hands the grey
/// image back. Xlib waits for the server without any time limit; the child is what can be
/// bounded: it reports after the connection is set up and after every round trip, and
/// when `round_trip` passes without such a report the child is killed and the capture
/// fails ("the X display did not answer within N ms"), so a display that accepts and
/// never answers, or never accepts, cannot hang the back end. Inside the child Xlib's
/// error and I/O-error handlers are replaced, so a failed request or a lost display
/// becomes a failed capture with its reason.
///
/// The adapter keeps one SharedSegment between captures: the child asks the X server to
/// write each strip of the screen into it (MIT-SHM) and writes the grey image into it, so
/// neither the 4-byte pixels nor the grey image are copied through a socket or a pipe, and
/// the memory is faulted in once. When the extension or the attach is refused (a remote
/// display, another user's server) the strips come through XGetImage; when the segment
/// cannot be made or is too small (it grows once per capture), the image comes through
/// the pipe. Whatever a capture left in the segment is wiped before it returns, and the
/// segment is given up after a failed capture (a stuck server may still write to it).
class X11Screen : public ScreenPort {
public:
    /// Longest wait for the connection's set-up or for any one round trip by default.
    static constexpr std::chrono::milliseconds DEFAULT_ROUND_TRIP{5000};

    /// `shared` false: no segment at all, every image comes through the pipe (as where
    /// System V shared memory is not to be had).
    explicit X11Screen(std::chrono::milliseconds round_trip = DEFAULT_ROUND_TRIP,
                       bool shared = true)
        : round_trip_(round_trip), shared_(shared) {}
    bool capture(GreyImage& image, std::string& error) override;

    /// How the last capture's pixels travelled.
    CaptureRoute last_route() const;
    /// The kept segment (tests: it must hold nothing of a screen after a capture).
    const SharedSegment& segment() const { return segment_; }

private:
    /// What one child did.
    enum class Outcome { OK, FAILED, NEEDS_MORE };
    Outcome capture_once(GreyImage& image, std::string& error, bool may_grow, std::size_t& needed);

    std::chrono::milliseconds round_trip_;  ///< longest silence of the capture's child
    bool shared_;                           ///< whether a segment is made
    mutable std::mutex mutex_;              ///< one capture at a time uses the segment
    SharedSegment segment_;                 ///< kept between captures
    CaptureRoute route_;                    ///< of the last capture
};

/// The process-wide X11 adapter (default bound).
ScreenPort& x11_screen();

}  // namespace qz::port
