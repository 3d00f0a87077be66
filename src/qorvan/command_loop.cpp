// The command loop and the root of the command tree.
#include "qorvan/command_loop.hpp"
