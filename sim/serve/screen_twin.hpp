// The screen twin of `--simulate`: the "screen" is an image file named by the
// environment setting QZ_SIM_SCREEN (binary or plain PGM, or binary PPM turned grey).
// Unset or empty, there is no screen and every capture fails, as without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/platform/ports.hpp"

namespace qz::sim {

/// Reads a Netpbm image (P2, P5 or P6; maxval 1 to 65535) into grey levels. Returns
/// false, with `image` empty and `error` set, when the text is not such an image or is
/// larger than 16384 x 16384.
bool parse_netpbm(std::string_view file, qz::port::GreyImage& image, std::string& error);

/// The screen twin: reads the file named by QZ_SIM_SCREEN at each capture.
qz::port::ScreenPort& file_screen();

}  // namespace qz::sim
