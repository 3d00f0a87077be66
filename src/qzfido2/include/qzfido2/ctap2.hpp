// The CTAP2 layer of qzfido2: the command layer, its response structures, ClientPIN,
// credential management and fingerprint enrollment.
#pragma once

#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/ctap2/credman.hpp"
#include "qzfido2/ctap2/bio.hpp"
