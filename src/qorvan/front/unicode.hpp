// Unicode services of the front end, on ICU loaded at first use.
//
// Almost every line and record is ASCII; ICU is needed only for the rest. Loading it with
// dlopen on the first non-ASCII text keeps it out of the start-up path of the process
// (mapping and relocating ICU costs several milliseconds at every start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorvan::unicode {

/// Python's str.isprintable for one code point: false for the general categories Cc, Cf,
/// Cs, Co, Cn, Zl, Zp and Zs (except U+0020). Without ICU a rough rule stands in (no C0/C1, no surrogates).
bool printable(std::uint32_t cp);

/// Full Unicode lower-casing (root locale) of valid UTF-8 text; the text unchanged when ICU
/// cannot be loaded.
std::string to_lower(const std::string& utf8);

}  // namespace qorvan::unicode
