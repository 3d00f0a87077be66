// The JSON form of result records (start-up option --json), and a reader of the record
// notation for the values that commands hand over as ready-made text (Verbatim).
//
//   qorvan::to_json(Map{{"SW", "9000"}, {"DATA", Bytes{0x41}}})  == R"({"SW":"9000","DATA":"41"})"
//   qorvan::parse_repr("{'SW': '9000', 'INFO': (8, None)}")        // Map with a Tuple
#pragma once

#include <string>
#include <string_view>

#include "qorvan/front/record.hpp"

namespace qorvan {

/// One JSON object (or value) on one line, with the same keys and values as the record
/// notation: byte strings as upper-case hexadecimal text, tuples as arrays, an enumeration
/// member (<VERSIONS: 0x01>, <FEEDBACK.FP_GOOD: 0>) as its name, a map key that is not
/// text as its text form, verbatim text read as the notation it is written in.
std::string to_json(const Value& value);

/// Reads one value written in the record notation (repr): maps, lists, tuples, texts,
/// byte strings, integers, True/False/None, and <...> members (kept as Verbatim). Throws
/// std::invalid_argument for text that is not one whole value.
Value parse_repr(std::string_view text);

}  // namespace qorvan
