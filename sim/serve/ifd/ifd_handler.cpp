// PC/SC reader driver of the simulated key (IFD handler API of pcsc-lite, ifdhandler.h).
//
// One reader with one slot per channel. DEVICENAME is "unix:<path of the card socket>";
// the driver connects lazily, so pcscd keeps the reader while no card process runs (the
// reader then shows no card). Rules that keep pcscd's view right across card restarts:
// presence checks never block; only pcscd's event thread (the one polling presence
// regularly) re-establishes a lost link, and only after it has itself reported the card
// absent once since the loss; presence checks from other threads change nothing; a failed
// exchange answers IFD_COMMUNICATION_ERROR.
extern "C" {
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
}
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/serve/ifd/card_link.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kAnswerTimeoutMs = 60000;  // the card may be slow (fault injection)

// One reader channel (Lun >> 16).
struct Reader {
    std::mutex mu;
    std::string socket_path;
    int fd = -1;
    bool lost = false;              // the link existed and broke
    bool absence_reported = false;  // the event thread reported absence since the loss
    Bytes atr;
    std::map<pthread_t, unsigned> presence_calls;  // who polls presence, how often
};

std::mutex g_mu;
std::map<DWORD, Reader*> g_readers;

Reader* reader(DWORD lun) {
    std::lock_guard lk(g_mu);
    auto it = g_readers.find(lun >> 16);
    return it == g_readers.end() ? nullptr : it->second;
}

void drop_link(Reader& r) {
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
    r.lost = true;
    r.absence_reported = false;
    r.atr.clear();
}

bool link_alive(Reader& r) {
    if (r.fd < 0) return false;
    pollfd pfd{r.fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0) {
        char c;
        if ((pfd.revents & (POLLHUP | POLLERR)) ||
            ::recv(r.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            drop_link(r);
            return false;
        }
    }
    return true;
}

bool try_connect(Reader& r) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, r.socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    r.fd = fd;
    r.lost = false;
    return true;
}

// pcscd's event thread is the one that polls presence again and again; other threads
// (the one adding the reader, clients before a power-up) call it now and then.
bool is_event_thread(Reader& r) {
    const pthread_t self = pthread_self();
    const unsigned mine = ++r.presence_calls[self];
    for (const auto& [t, n] : r.presence_calls)
        if (!pthread_equal(t, self) && n >= mine) return false;
    return mine >= 2;
}

bool exchange(Reader& r, std::uint8_t type, const Bytes& out, std::uint8_t& answer_type,
              Bytes& answer) {
    if (r.fd < 0) return false;
    if (!qz::sim::link::send_frame(r.fd, type, out) ||
        !qz::sim::link::recv_frame(r.fd, answer_type, answer, kAnswerTimeoutMs)) {
        drop_link(r);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    std::string name = DeviceName ? DeviceName : "";
    if (name.rfind("unix:", 0) == 0) name.erase(0, 5);
    if (name.empty()) return IFD_COMMUNICATION_ERROR;
    auto* r = new Reader;
    r->socket_path = name;
    std::lock_guard lk(g_mu);
    delete g_readers[Lun >> 16];
    g_readers[Lun >> 16] = r;
    return IFD_SUCCESS;  // connected lazily: the card process may start later
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD) { return IFD_COMMUNICATION_ERROR; }

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::lock_guard lk(g_mu);
    auto it = g_readers.find(Lun >> 16);
    if (it == g_readers.end()) return IFD_SUCCESS;
    {
        std::lock_guard rl(it->second->mu);
        if (it->second->fd >= 0) ::close(it->second->fd);
    }
    delete it->second;
    g_readers.erase(it);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    Reader* r = reader(Lun);
    if (!r) return IFD_NO_SUCH_DEVICE;
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        std::lock_guard lk(r->mu);
        if (*Length < r->atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(Value, r->atr.data(), r->atr.size());
        *Length = static_cast<DWORD>(r->atr.size());
        return IFD_SUCCESS;
    }
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
        Value[0] = 1;
        *Length = 1;
        return IFD_SUCCESS;
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE:
        if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
        Value[0] = 0;
        *Length = 1;
        return IFD_SUCCESS;
    default: return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    if (!reader(Lun)) return IFD_NO_SUCH_DEVICE;
    return Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    Reader* r = reader(Lun);
    if (!r) return IFD_NO_SUCH_DEVICE;
    std::lock_guard lk(r->mu);
    std::uint8_t type = 0;
    Bytes answer;
    if (Action == IFD_POWER_DOWN) {
        if (r->fd >= 0) exchange(*r, qz::sim::link::POWER_DOWN, {}, type, answer);
        r->atr.clear();
        if (AtrLength) *AtrLength = 0;
        return IFD_SUCCESS;
    }
    if (Action != IFD_POWER_UP && Action != IFD_RESET) return IFD_NOT_SUPPORTED;
    if (AtrLength) *AtrLength = 0;
    if (!link_alive(*r) || !exchange(*r, qz::sim::link::POWER_UP, {}, type, answer) ||
        type != qz::sim::link::ANSWER || answer.empty() || answer.size() > MAX_ATR_SIZE)
        return IFD_ERROR_POWER_ACTION;
    r->atr = answer;
    if (Atr && AtrLength) {
        std::memcpy(Atr, answer.data(), answer.size());
        *AtrLength = static_cast<DWORD>(answer.size());
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    Reader* r = reader(Lun);
    const DWORD room = RxLength ? *RxLength : 0;
    if (RxLength) *RxLength = 0;
    if (!r) return IFD_NO_SUCH_DEVICE;
    std::lock_guard lk(r->mu);
    std::uint8_t type = 0;
    Bytes answer;
    if (!exchange(*r, qz::sim::link::TRANSMIT, Bytes(TxBuffer, TxBuffer + TxLength), type, answer))
        return IFD_COMMUNICATION_ERROR;
    if (type != qz::sim::link::ANSWER) return IFD_COMMUNICATION_ERROR;  // silent card
    if (answer.size() > room) return IFD_COMMUNICATION_ERROR;
    std::memcpy(RxBuffer, answer.data(), answer.size());
    *RxLength = static_cast<DWORD>(answer.size());
    if (RecvPci) {
        RecvPci->Protocol = SCARD_PROTOCOL_T1;
        RecvPci->Length = sizeof(SCARD_IO_HEADER);
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    Reader* r = reader(Lun);
    if (!r) return IFD_ICC_NOT_PRESENT;
    std::lock_guard lk(r->mu);
    const bool event_thread = is_event_thread(*r);
    if (link_alive(*r)) return IFD_ICC_PRESENT;
    if (!event_thread) return IFD_ICC_NOT_PRESENT;
    if (r->lost && !r->absence_reported) {
        r->absence_reported = true;
        return IFD_ICC_NOT_PRESENT;
    }
    return try_connect(*r) ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

}  // extern "C"
