// Internal: Winsock started once for the platform functions that open sockets of their
// own, which may run before any Asio object has started it.
#pragma once

#include <winsock2.h>

namespace tessul {

// True when Winsock 2.2 is usable. The first call starts it; it stays started for the
// rest of the process (Asio's own start and clean-up only count up and down on top).
inline bool winsock_ready() noexcept {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace tessul
