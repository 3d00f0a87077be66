// The CTAP2 layer of qzfido2: the command layer, its response structures and ClientPIN.
#pragma once

#include "qzfido2/ctap2/base.hpp"
#include "qzfido2/ctap2/pin.hpp"
