// Small helpers shared by the library-core tests.
#pragma once

#include <ostream>
#include <string>

#include "qzfido2/cbor.hpp"
#include "qzfido2/utils.hpp"

namespace qztest {

/// Bytes from hex text (spaces allowed).
inline qzfido2::Bytes hx(std::string text) {
    std::erase(text, ' ');
    return qzfido2::from_hex(text);
}

}  // namespace qztest

namespace qzfido2::cbor {
/// Lets test failures show CBOR values in diagnostic notation.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.to_string(); }
}  // namespace qzfido2::cbor
