// The front end's bit-flag enumerations.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qorvan/front/util.hpp"

namespace qorvan {
namespace {

TEST(BitflagTest, TransportSet) {
    using util::TRANSPORT;
    // The USB transports together form the mask 7.
    EXPECT_EQ(TRANSPORT::usb_transports(), 7u);
    // `split` breaks a mask into its single flags in ascending order: 5 yields OTP, then CCID.
    EXPECT_EQ(TRANSPORT::split(5), (std::vector<std::uint32_t>{TRANSPORT::OTP, TRANSPORT::CCID}));
    EXPECT_TRUE(TRANSPORT::has(7, TRANSPORT::FIDO | TRANSPORT::CCID));
    EXPECT_FALSE(TRANSPORT::has(5, TRANSPORT::FIDO));
}

}  // namespace
}  // namespace qorvan
