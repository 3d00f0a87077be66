// The link between the reader driver (inside pcscd) and the card process: frames of
// [type:1][length:4, big-endian][payload] over a UNIX stream socket.
//   driver -> card: 'P' power up (answer: the ATR), 'D' power down, 'T' APDU
//   card -> driver: 'R' answer (ATR or response APDU), 'N' no answer (the card is silent)
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qz::sim::link {

inline constexpr std::uint8_t POWER_UP = 'P', POWER_DOWN = 'D', TRANSMIT = 'T';
inline constexpr std::uint8_t ANSWER = 'R', NO_ANSWER = 'N';
/// Largest payload either side accepts (an extended APDU and its answer fit).
inline constexpr std::uint32_t MAX_PAYLOAD = 70000;

/// Writes all of `len` bytes; false on error or hang-up.
inline bool write_all(int fd, const std::uint8_t* p, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads exactly `len` bytes, waiting at most `timeout_ms` for each piece (-1: forever).
inline bool read_all(int fd, std::uint8_t* p, std::size_t len, int timeout_ms) {
    while (len > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Sends one frame.
inline bool send_frame(int fd, std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> f{type, static_cast<std::uint8_t>(payload.size() >> 24),
                                static_cast<std::uint8_t>(payload.size() >> 16),
                                static_cast<std::uint8_t>(payload.size() >> 8),
                                static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return write_all(fd, f.data(), f.size());
}

/// Receives one frame; false on error, time-out, hang-up or an oversized frame.
inline bool recv_frame(int fd, std::uint8_t& type, std::vector<std::uint8_t>& payload,
                       int timeout_ms) {
    std::uint8_t h[5];
    if (!read_all(fd, h, 5, timeout_ms)) return false;
    const std::uint32_t len =
        static_cast<std::uint32_t>(h[1]) << 24 | h[2] << 16 | h[3] << 8 | h[4];
    if (len > MAX_PAYLOAD) return false;
    type = h[0];
    payload.resize(len);
    return len == 0 || read_all(fd, payload.data(), len, timeout_ms);
}

}  // namespace qz::sim::link
