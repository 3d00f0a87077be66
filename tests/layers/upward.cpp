// A header of a layer above the front end (the PIV group): the front end does not link it,
// so this must not compile.
#include "qorvan/front/util.hpp"
#include "qorvan/piv/piv.hpp"

int layer_probe_upward() { return 0; }
