// Attestation statement verification: every format the library checks.
#pragma once

#include "qzfido2/attestation/android.hpp"
#include "qzfido2/attestation/apple.hpp"
#include "qzfido2/attestation/base.hpp"
#include "qzfido2/attestation/packed.hpp"
#include "qzfido2/attestation/tpm.hpp"
#include "qzfido2/attestation/u2f.hpp"
