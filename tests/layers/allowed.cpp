// Headers of the front end's own layer and of the layers below it: this compiles.
#include "qorvan/front/util.hpp"
#include "utils/codec/tlv.hpp"
#include "utils/platform/ports.hpp"

int layer_probe_allowed() { return 0; }
