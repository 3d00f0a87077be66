// The screen image kept between captures: a new screen reuses its memory when it fits and
// never shows the old pixels, whatever its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "utils/platform/ports.hpp"

namespace {

bool all_zero(const qz::port::GreyImage& image) {
    return std::all_of(image.data(), image.data() + image.size(),
                       [](std::uint8_t b) { return b == 0; });
}

TEST(GreyImage, ANewScreenOfAnySizeStartsBlack) {
    qz::port::GreyImage image;
    image.reset(40, 30);
    std::fill(image.row(0), image.row(0) + image.size(), 0xA5);
    const std::uint8_t* memory = image.data();
    struct Case {
        unsigned w, h;  ///< the next screen
        bool reused;    ///< fits in the memory already there
    };
    for (const Case c : {Case{20, 10, true}, Case{40, 30, true}, Case{50, 40, false}}) {
        image.reset(c.w, c.h);
        EXPECT_EQ(image.width(), c.w);
        EXPECT_EQ(image.height(), c.h);
        ASSERT_EQ(image.size(), std::size_t(c.w) * c.h);
        EXPECT_TRUE(all_zero(image)) << c.w << "x" << c.h;
        if (c.reused) { EXPECT_EQ(image.data(), memory) << c.w << "x" << c.h; }
        std::fill(image.row(0), image.row(0) + image.size(), 0xA5);
    }
    image.wipe();
    EXPECT_EQ(image.size(), 50u * 40u);
    EXPECT_TRUE(all_zero(image));
}

}  // namespace
