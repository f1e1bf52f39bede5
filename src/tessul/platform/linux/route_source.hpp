// The source address the kernel would use towards an IPv4 address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace tessul {

// The source address (host byte order) of the route to `address`, from the datagram
// socket `udp` connected there: no packet is sent. The socket is disconnected first,
// since a connected socket keeps the source it was first given, whatever the new
// route; it is left connected to `address`.
inline std::optional<std::uint32_t> source_towards(int udp, std::uint32_t address) noexcept {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(udp, &unspecified, sizeof unspecified);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(udp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    return ntohl(local.sin_addr.s_addr);
}

}  // namespace tessul
