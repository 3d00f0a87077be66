// The transport guard and the release of both transports.
#include "utils/transport/transports.hpp"

#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"

namespace qorvan {

std::recursive_mutex& transport_mutex() {
    static std::recursive_mutex mu;
    return mu;
}

void release_transports() {
    m_hid_obj().release();
    m_ccid_obj().release();
}

}  // namespace qorvan
