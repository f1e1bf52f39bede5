// IPv4 multicast on a UDP socket, with the interface chosen by its index: an address
// may be held by several interfaces, an index names exactly one.
#pragma once

#include <cstdint>

#include "tessul/platform/socket.hpp"

namespace tessul {

// Sends the socket's multicast datagrams out of the interface with this index.
bool set_multicast_interface(native_socket s, unsigned index) noexcept;

// Joins the group (host byte order) on the interface with this index.
bool join_multicast_group(native_socket s, std::uint32_t group, unsigned index) noexcept;

}  // namespace tessul
