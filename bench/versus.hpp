// qzfido2 against libfido2 on one in-process simulated authenticator: libfido2 opened through
// the in-process hooks; the rounds themselves are those of rounds.hpp.
#pragma once

#include <fido.h>

#include <cstdio>

#include "rounds.hpp"
#include "sim/fido/ctaphid_function.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace qz::bench {

/// libfido2 opened on `fn` through the in-process hooks (10 s time-out); nullptr, after a
/// message on standard error, when it cannot be.
inline fido_dev_t* open_libfido2(qz::sim::CtaphidFunction& fn) {
    fido_init(0);
    fido_dev_t* dev = fido_dev_new();
    fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io());
    fido_dev_set_timeout(dev, 10000);
    if (fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()) != FIDO_OK) {
        std::fprintf(stderr, "libfido2 could not open the simulated authenticator\n");
        fido_dev_free(&dev);
        return nullptr;
    }
    return dev;
}

}  // namespace qz::bench
