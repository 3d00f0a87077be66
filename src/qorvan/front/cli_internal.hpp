// What the command-line parser's own files share (cli_params.cpp, cli_help.cpp,
// cli_parser.cpp); not for the parser's callers.
#pragma once

#include <string>

#include "qorvan/front/cli_parser.hpp"

namespace qorvan::cli {

/// The value type of `p` (TEXT when it names none).
const ParamType& type_of(const Param& p);

/// The metavar of an argument: its own, else its destination name in upper case.
std::string argument_metavar(const Param& p);

}  // namespace qorvan::cli
