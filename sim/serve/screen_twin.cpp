// The screen twin of `--simulate` (see screen_twin.hpp).
#include "sim/serve/screen_twin.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "utils/codec/secret_bytes.hpp"

namespace qz::sim {
namespace {

// Bounds width and height so that pixels * 3 channels * 2 bytes stays below 2^31 (6 * 16384 *
// 16384 is about 1.6e9), so the raster size check in parse_netpbm cannot overflow even a 32-bit
// size_t.
constexpr unsigned MAX_SIDE = 16384;

/// Reads the header fields of a Netpbm file: whitespace and '#' comments between them.
class HeaderReader {
public:
    explicit HeaderReader(std::string_view s) : s_(s) {}
    /// The next decimal number; nullopt when there is none (or it is too large).
    std::optional<unsigned> number() {
        // Blanks and '#' comments before the number are skipped. The digits are then summed, and
        // the sum is cut off at 0xFFFFFF so the accumulator never overflows; that limit is far
        // above the largest accepted side (16384) or maxval (65535).
        skip_blanks();
        unsigned long v = 0;
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            v = v * 10 + unsigned(s_[pos_++] - '0');
            if (v > 0xFFFFFFu) return std::nullopt;
        }
        // No digit at the position, such as a letter or the end of the text, gives nullopt.
        if (pos_ == start) return std::nullopt;
        return unsigned(v);
    }
    /// Position after the single whitespace byte that ends a binary header.
    std::optional<std::size_t> raster_start() {
        // Leading blanks are deliberately not skipped here. The raster begins right after the one
        // blank byte that ends maxval, so a '#' comment after maxval makes the header invalid.
        if (pos_ >= s_.size() || !blank(s_[pos_])) return std::nullopt;
        return pos_ + 1;
    }

private:
    static bool blank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    void skip_blanks() {
        while (pos_ < s_.size()) {
            if (blank(s_[pos_])) {
                ++pos_;
            } else if (s_[pos_] == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }
    std::string_view s_;   ///< the whole file
    // parse_netpbm has already checked these two bytes ("P2", "P5" or "P6").
    std::size_t pos_ = 2;  ///< after the magic number
};

/// One sample of a binary raster (one or two bytes, most significant first).
unsigned sample(std::string_view raster, std::size_t i, unsigned bytes) {
    const auto b = [&](std::size_t k) { return unsigned(static_cast<unsigned char>(raster[k])); };
    // With two bytes per sample, sample i sits at bytes 2i and 2i+1. The caller has already
    // checked that the raster is long enough.
    return bytes == 1 ? b(i) : (b(2 * i) << 8) | b(2 * i + 1);
}

std::uint8_t scale(unsigned v, unsigned maxval) {
    if (v > maxval) v = maxval;
    // The value is clamped to maxval and then rounded to the nearest 0..255 level. For example,
    // maxval 65535 and v 32768 give (8355840 + 32767) / 65535 = 128.
    return std::uint8_t((v * 255u + maxval / 2) / maxval);
}

/// The screen twin.
class FileScreen : public qz::port::ScreenPort {
public:
    bool capture(qz::port::GreyImage& image, std::string& error) override {
        // The image is cleared first, so every failure leaves it empty.
        image.clear();
        // The variable is read at each capture, so a test can change the setting or the file
        // between captures.
        const char* path = std::getenv("QZ_SIM_SCREEN");
        if (!path || !*path) {
            error = "no screen (QZ_SIM_SCREEN is not set)";
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        qorvan::SecretText file;  // the image shows a QR code's secret
        char chunk[4096];
        // A read that stops short of 4096 bytes at the end of the file sets the failure state but
        // still has a gcount; this condition appends that last piece too.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            file.append(std::string_view(chunk, std::size_t(in.gcount())));
        // The stack chunk held image bytes, which may show a secret, so it is wiped like the
        // SecretText.
        qorvan::wipe(chunk, sizeof chunk);
        // Stopping at end-of-file is the normal end. Failing without eof, as when the file could
        // not be opened, is an error.
        if (!in && !in.eof()) {
            error = std::string("cannot read the screen image ") + path;
            return false;
        }
        return parse_netpbm(file.view(), image, error);
    }
};

}  // namespace

bool parse_netpbm(std::string_view file, qz::port::GreyImage& image, std::string& error) {
    image.clear();
    // fail clears the image again because image.reset may already have run.
    const auto fail = [&] {
        image.clear();
        error = "the screen image is not a PGM or PPM file";
        return false;
    };
    // Only P2 (plain grey), P5 (binary grey) and P6 (binary colour) are taken; P3 and the bitmap
    // kinds fail.
    if (file.size() < 2 || file[0] != 'P' || (file[1] != '2' && file[1] != '5' && file[1] != '6'))
        return fail();
    const char kind = file[1];
    HeaderReader header(file);
    // Separate declarators are evaluated in order, so these are width, height, then maxval.
    const auto w = header.number(), h = header.number(), maxval = header.number();
    if (!w || !h || !maxval || *w == 0 || *h == 0 || *w > MAX_SIDE || *h > MAX_SIDE ||
        *maxval == 0 || *maxval > 65535)
        return fail();
    const std::size_t pixels = std::size_t(*w) * *h;
    image.reset(*w, *h);
    std::uint8_t* out = image.row(0);
    // Plain samples are read like header numbers, so blanks and comments between them are allowed.
    // Values above maxval are clamped by scale.
    if (kind == '2') {
        for (std::size_t i = 0; i < pixels; ++i) {
            const auto v = header.number();
            if (!v) return fail();
            out[i] = scale(*v, *maxval);
        }
        return true;
    }
    const auto start = header.raster_start();
    const unsigned bytes = *maxval > 255 ? 2 : 1;
    const unsigned channels = kind == '6' ? 3 : 1;
    // The raster must hold every sample; bytes after it are ignored. For example, P6 at 10 x 10
    // with maxval 255 needs 300 bytes after the header.
    if (!start || file.size() - *start < pixels * channels * bytes) return fail();
    const std::string_view raster = file.substr(*start);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (channels == 1) {
            out[i] = scale(sample(raster, i, bytes), *maxval);
            continue;
        }
        const unsigned r = scale(sample(raster, 3 * i, bytes), *maxval);
        const unsigned g = scale(sample(raster, 3 * i + 1, bytes), *maxval);
        const unsigned b = scale(sample(raster, 3 * i + 2, bytes), *maxval);
        // The weights sum to 256, and adding 128 rounds: pure red 255 gives (19635 + 128) >> 8 =
        // 77, and white gives 255.
        out[i] = std::uint8_t((77 * r + 150 * g + 29 * b + 128) >> 8);
    }
    return true;
}

qz::port::ScreenPort& file_screen() {
    // The screen is created once, on the first call, and the same object is returned to every
    // caller.
    static FileScreen screen;
    return screen;
}

}  // namespace qz::sim
