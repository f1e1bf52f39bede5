// IPv4 multicast by interface index on Windows: where an IPv4 address is expected, an
// address in 0.0.0.0/8 other than 0.0.0.0 names the interface whose index it holds
// (index 1 is 0.0.0.1), in network byte order like any address.
#include "tessul/platform/multicast.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tessul {
namespace {

// The index in its address form; indexes of 2^24 and above have none.
bool index_address(unsigned index, IN_ADDR& out) noexcept {
    if (index == 0 || index > 0x00ffffffu) return false;
    out.s_addr = htonl(index);
    return true;
}

}  // namespace

bool set_multicast_interface(native_socket s, unsigned index) noexcept {
    IN_ADDR interface_address{};
    if (!index_address(index, interface_address)) return false;
    const DWORD value = interface_address.s_addr;
    return ::setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_MULTICAST_IF,
                        reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool join_multicast_group(native_socket s, std::uint32_t group, unsigned index) noexcept {
    ip_mreq request{};
    if (!index_address(index, request.imr_interface)) return false;
    request.imr_multiaddr.s_addr = htonl(group);
    return ::setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                        reinterpret_cast<const char*>(&request), sizeof request) == 0;
}

}  // namespace tessul
