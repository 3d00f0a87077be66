// Screen pixels to grey levels: X11 pixel layouts and the Netpbm files of the screen twin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/serve/screen_twin.hpp"
#include "utils/platform/screen_x11.hpp"

namespace {

using qz::port::PixelFormat;

// White, black, pure red, pure green and pure blue give these grey levels (BT.601).
const std::vector<std::uint8_t> PRIMARIES = {255, 0, 77, 149, 29};

// Each format gives bits per pixel, whether the most significant byte comes first, and the red,
// green and blue masks. A row holds five pixels of bpp / 8 bytes each, with no padding, e.g. 15
// bytes at 24 bpp and 10 at 16 bpp.
TEST(QrPixels, LayoutsOfTrueColorVisuals) {
    const struct {
        const char* name;
        PixelFormat format;
        std::vector<std::uint8_t> row;  // white, black, red, green, blue
    } cases[] = {
        {"32 bpp RGB, LSB first",
         {32, false, 0xFF0000, 0xFF00, 0xFF},
         {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0}},
        {"32 bpp RGB, MSB first",
         {32, true, 0xFF0000, 0xFF00, 0xFF},
         {0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF}},
        {"32 bpp BGR, LSB first",
         {32, false, 0xFF, 0xFF00, 0xFF0000},
         {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0}},
        {"24 bpp RGB, LSB first",
         {24, false, 0xFF0000, 0xFF00, 0xFF},
         {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0}},
        {"16 bpp 5-6-5, LSB first",
         {16, false, 0xF800, 0x07E0, 0x001F},
         {0xFF, 0xFF, 0, 0, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}},
        {"16 bpp 5-6-5, MSB first",
         {16, true, 0xF800, 0x07E0, 0x001F},
         {0xFF, 0xFF, 0, 0, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F}},
        {"30-bit deep colour",
         {32, false, 0x3FF00000, 0xFFC00, 0x3FF},
         {0xFF, 0xFF, 0xFF, 0x3F, 0,    0, 0,    0,    0, 0,
          0xF0, 0x3F, 0,    0xFC, 0x0F, 0, 0xFF, 0x03, 0, 0}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(qz::port::convertible(c.format)) << c.name;
        // Filled with 0x55 so a pixel that row_to_grey fails to write shows up as a mismatch.
        std::vector<std::uint8_t> grey(5, 0x55);
        qz::port::row_to_grey(c.row.data(), 5, c.format, grey.data());
        EXPECT_EQ(grey, PRIMARIES) << c.name;
    }
    // Refused: a 4-bit pixel and a format with no red mask.
    EXPECT_FALSE(qz::port::convertible({4, false, 0xF, 0xF, 0xF}));
    EXPECT_FALSE(qz::port::convertible({32, false, 0, 0xFF00, 0xFF}));
}

// Samples are scaled from maxval to 255: with maxval 15, 15 gives 255 and 5 gives 85; with maxval
// 4, 2 gives 127.5, rounded to 128; 65535 is read as two-byte samples. P6 colour goes through the
// same grey weights as PRIMARIES, and the explicit lengths keep NUL bytes in the raster.
TEST(QrPixels, NetpbmScreenImages) {
    const struct {
        std::string file;
        std::vector<std::uint8_t> want;  // empty: refused
        unsigned width = 0;
    } cases[] = {
        {std::string("P5\n2 1\n255\n\x00\xFF", 13), {0, 255}, 2},
        {"P5 # comment\n# more\n2 1 15\n\x0F\x05", {255, 85}, 2},
        {std::string("P5\n1 2\n65535\n\xFF\xFF\x00\x00", 17), {255, 0}, 1},
        {"P2\n3 1\n# grey\n4\n0 2 4\n", {0, 128, 255}, 3},
        {std::string("P6\n2 1\n255\n\xFF\x00\x00\x00\x00\xFF", 17), {77, 29}, 2},
        {std::string("P5\n2 1\n255\n\x00", 12), {}},  // raster too short
        {"P2\n3 1\n4\n0 2\n", {}},                    // plain raster too short
        {"P5\n0 1\n255\n", {}},                       // no pixels
        {"P5\n1 1\n0\n\x00", {}},                     // maxval 0
        {"P5\n1 1\n70000\n\x00\x00", {}},             // maxval above 65535
        {"P5\n1 16385\n255\n", {}},                   // larger than any screen
        {"P5\n1 1\n255\x00", {}},                     // no blank before the raster
        {"P4\n1 1\n\x00", {}},                        // bitmaps are not read
        {"", {}},
    };
    for (const auto& c : cases) {
        qz::port::GreyImage image;
        std::string error;
        // A refused file must leave the image empty and set an error text; 16385 rows are refused
        // as larger than any screen.
        const bool ok = qz::sim::parse_netpbm(c.file, image, error);
        ASSERT_EQ(ok, !c.want.empty()) << c.file;
        if (!ok) {
            EXPECT_EQ(image.size(), 0u);
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Only the width is compared; with the size checked through the pixels, the height
        // follows.
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(std::vector<std::uint8_t>(image.data(), image.data() + image.size()), c.want)
            << c.file;
    }
}

}  // namespace
