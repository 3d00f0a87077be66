// The record notation of CBOR values (the printing of result records): texts and byte
// strings quoted and escaped, maps with their keys. Internal to the library: the answers'
// to_string() print their decoded maps with it.
#pragma once

#include <string>

#include "qzfido2/cbor.hpp"

namespace qzfido2::ctap2 {

/// Prints the key of a map entry; nullptr prints keys as any other value.
using KeyPrinter = std::string (*)(const cbor::Value& key);

/// `v` in record notation, the keys of its top-level map through `key_printer` when given.
std::string record_text(const cbor::Value& v, KeyPrinter key_printer = nullptr);

}  // namespace qzfido2::ctap2
