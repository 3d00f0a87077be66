// Linked by scripts/cross-windows.sh only: lists the FIDO devices through the Windows backend,
// so the cross build proves that every system call the backend makes resolves.
#include <cstdio>
#include <exception>

#include "qzfido2/hid.hpp"

int main() {
    try {
        for (const auto& d : qzfido2::hid::backend().list_descriptors())
            std::printf("%s %04x:%04x\n", d.path.c_str(), d.vid, d.pid);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
